#pragma once
// Qt key events as the window's key names ("escape", "enter", "left", "a", ...). Letters come
// from the key code, not the text (Control+M gives "\r"); modifier-only presses have no name.
#include "app/text_input_model.h"

#include <QString>

#include <optional>

namespace larkhome::ui {

std::optional<app::KeyDown> key_down_from(int qt_key, Qt::KeyboardModifiers modifiers, const QString& text);

// Text a key press types into a field: printable text without Control or Meta held.
std::optional<QString> typed_text(Qt::KeyboardModifiers modifiers, const QString& text);

}  // namespace larkhome::ui
