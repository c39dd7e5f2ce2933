#pragma once
// The shared shape of the two account dialogs: a dimmed layer over the whole window (a press
// on it closes the dialog) with a white 420-wide card in its middle (a press inside the card
// goes no further). The dialog is a child of the window root, never a window of its own, so
// the root keeps routing keys (Escape) while it is open.
#include "ui/view.h"

#include <optional>
#include <string>

namespace larkhome::ui {
namespace kit {
class Box;
class Pressable;
}  // namespace kit
class TextInputWidget;
namespace views {
class WrapText;
}

class ModalLayer : public View {
    Q_OBJECT
public:
    ModalLayer(ViewEnv env, const char* object_name, QWidget* parent = nullptr);

    [[nodiscard]] kit::Pressable* card() const { return card_; }

protected:
    // A press on the dimmed area around the card.
    virtual void close_by_hand() = 0;
    // The layer was hidden, whichever way the dialog was closed (press, Escape, success).
    virtual void closed() = 0;
    // A text field of this dialog; the window focus goes back to the root when the dialog
    // closes while one of them holds it.
    TextInputWidget* add_field(app::TextInputModel& model);
    // Appends the red error line `object_name` to the card; show_error shows `text` in it, or
    // hides it when there is none.
    void add_error_line(const char* object_name);
    void show_error(const std::optional<std::string>& text);

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

    ViewEnv env_;

private:
    kit::Pressable* card_;
    QWidget* error_box_ = nullptr;
    views::WrapText* error_ = nullptr;
    bool field_had_focus_ = false;
};

}  // namespace larkhome::ui
