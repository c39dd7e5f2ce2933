/*
 * Translates Qt key presses in two independent ways: key_down_from gives a key name with its
 * Control and Meta state for shortcuts, and typed_text gives the characters to insert into a
 * field. Either returns nullopt when the press has no meaning for it.
 */
#include "ui/key_names.h"

namespace larkhome::ui {

namespace {
struct NamedKey {
    int code;
    const char* name;
};
// Return and the keypad's Enter share one name, so a shortcut need not tell them apart.
constexpr NamedKey kNamedKeys[] = {
    {Qt::Key_Escape, "escape"},     {Qt::Key_Return, "enter"},
    {Qt::Key_Enter, "enter"},       {Qt::Key_Left, "left"},
    {Qt::Key_Right, "right"},       {Qt::Key_Up, "up"},
    {Qt::Key_Down, "down"},         {Qt::Key_Home, "home"},
    {Qt::Key_End, "end"},           {Qt::Key_Backspace, "backspace"},
    {Qt::Key_Delete, "delete"},     {Qt::Key_Space, "space"},
    {Qt::Key_Tab, "tab"},           {Qt::Key_PageUp, "pageup"},
    {Qt::Key_PageDown, "pagedown"},
};
// Modifier-only and unknown keys have no name: they are never a shortcut.
constexpr int kUnnamedKeys[] = {Qt::Key_Shift,   Qt::Key_Control, Qt::Key_Meta,
                                Qt::Key_Alt,     Qt::Key_AltGr,   Qt::Key_CapsLock,
                                Qt::Key_Super_L, Qt::Key_Super_R, Qt::Key_unknown};
}  // namespace

// The order matters: named keys come first, so Space is "space" and not the printable " " that the
// text fallback would give.
std::optional<app::KeyDown> key_down_from(int qt_key, Qt::KeyboardModifiers modifiers, const QString& text) {
    app::KeyDown k;
    k.control = modifiers.testFlag(Qt::ControlModifier);
    k.command = modifiers.testFlag(Qt::MetaModifier);
    for (const auto& [code, name] : kNamedKeys)
        if (code == qt_key) {
            k.key = name;
            return k;
        }
    for (int modifier_only : kUnnamedKeys)
        if (modifier_only == qt_key) return std::nullopt;
    if (qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) {
        // Qt's letter codes are consecutive: Key_M is 12 past Key_A and gives "m", with or without
        // Shift.
        k.key = std::string(1, static_cast<char>('a' + (qt_key - Qt::Key_A)));
        return k;
    }
    if (qt_key >= Qt::Key_0 && qt_key <= Qt::Key_9) {
        k.key = std::string(1, static_cast<char>('0' + (qt_key - Qt::Key_0)));
        return k;
    }
    // Other keys, such as punctuation, are named by their text, in lower case; only the first
    // character is tested.
    if (text.size() >= 1 && text.at(0).isPrint()) {
        k.key = text.toLower().toStdString();
        return k;
    }
    return std::nullopt;
}

std::optional<QString> typed_text(Qt::KeyboardModifiers modifiers, const QString& text) {
    if (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) return std::nullopt;
    if (text.isEmpty()) return std::nullopt;
    // One unprintable character rejects the whole text. Surrogates are let through because half of
    // an emoji's UTF-16 pair does not count as printable by itself.
    for (const QChar c : text)
        if (!c.isPrint() && !c.isSurrogate()) return std::nullopt;
    return text;
}

}  // namespace larkhome::ui
