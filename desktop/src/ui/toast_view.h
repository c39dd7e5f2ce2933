#pragma once
// The toast: a dark rounded box with one line of white text, placed by the root 72 below the
// top and 24 from the right, sized by its text. It takes no clicks.
#include "ui/kit/box.h"

namespace larkhome::ui {

namespace kit {
class TextLine;
}

class ToastView : public kit::Box {
    Q_OBJECT
public:
    explicit ToastView(QWidget* parent = nullptr);
    // Changes the text only when it differs.
    void set_message(const QString& message);
    [[nodiscard]] QString message() const;

private:
    kit::TextLine* text_;
};

}  // namespace larkhome::ui
