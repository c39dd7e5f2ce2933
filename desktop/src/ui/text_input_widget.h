#pragma once
// TextInputWidget: the window's single-line text field, drawn by us over the controller's
// TextInputModel. Plain typing comes from key events, composed text from the input method
// (QInputMethodEvent / inputMethodQuery, offsets in UTF-16 units). Keys the field does not
// handle (Escape, Up, ...) go on to the window root.
#include "app/text_input_model.h"

#include <QWidget>

#include <functional>

namespace larkhome::ui {

class TextInputWidget : public QWidget {
    Q_OBJECT
public:
    // `model` is owned by the window object and outlives this widget. `changed` runs after
    // every edit or caret move the widget made (the owner redraws).
    TextInputWidget(app::TextInputModel& model, app::TextClipboard& clipboard, QWidget* parent = nullptr);

    app::TextInputModel& model() { return model_; }
    // Repaints when the model was changed from outside (placeholder, cleared text).
    void sync();

    [[nodiscard]] QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    [[nodiscard]] QSize sizeHint() const override;
    // The width at which the hint shows whole (with the caret before it).
    [[nodiscard]] int width_for_placeholder() const;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void edited();
    // Text-row geometry: the displayed parts and where the caret is drawn.
    [[nodiscard]] QRect text_rect() const;

    app::TextInputModel& model_;
    app::TextClipboard& clipboard_;
    std::string drawn_content_, drawn_placeholder_;
    app::ByteRange drawn_selection_;
    int scroll_x_ = 0;  // keeps the caret inside the field when the text is wider
};

}  // namespace larkhome::ui
