#include "ui/key_names.h"

namespace larkhome::ui {

std::optional<app::KeyDown> key_down_from(int qt_key, Qt::KeyboardModifiers modifiers,
                                          const QString& text) {
    app::KeyDown k;
    k.control = modifiers.testFlag(Qt::ControlModifier);
    k.command = modifiers.testFlag(Qt::MetaModifier);
    switch (qt_key) {
        case Qt::Key_Escape: k.key = "escape"; return k;
        case Qt::Key_Return:
        case Qt::Key_Enter: k.key = "enter"; return k;
        case Qt::Key_Left: k.key = "left"; return k;
        case Qt::Key_Right: k.key = "right"; return k;
        case Qt::Key_Up: k.key = "up"; return k;
        case Qt::Key_Down: k.key = "down"; return k;
        case Qt::Key_Home: k.key = "home"; return k;
        case Qt::Key_End: k.key = "end"; return k;
        case Qt::Key_Backspace: k.key = "backspace"; return k;
        case Qt::Key_Delete: k.key = "delete"; return k;
        case Qt::Key_Space: k.key = "space"; return k;
        case Qt::Key_Tab: k.key = "tab"; return k;
        case Qt::Key_PageUp: k.key = "pageup"; return k;
        case Qt::Key_PageDown: k.key = "pagedown"; return k;
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_CapsLock:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_unknown: return std::nullopt;
        default: break;
    }
    if (qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) {
        k.key = std::string(1, static_cast<char>('a' + (qt_key - Qt::Key_A)));
        return k;
    }
    if (qt_key >= Qt::Key_0 && qt_key <= Qt::Key_9) {
        k.key = std::string(1, static_cast<char>('0' + (qt_key - Qt::Key_0)));
        return k;
    }
    if (text.size() >= 1 && text.at(0).isPrint()) {
        k.key = text.toLower().toStdString();
        return k;
    }
    return std::nullopt;
}

std::optional<QString> typed_text(Qt::KeyboardModifiers modifiers, const QString& text) {
    if (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) return std::nullopt;
    if (text.isEmpty()) return std::nullopt;
    for (const QChar c : text)
        if (!c.isPrint() && !c.isSurrogate()) return std::nullopt;
    return text;
}

}  // namespace larkhome::ui
