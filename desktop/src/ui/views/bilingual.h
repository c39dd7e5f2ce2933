#pragma once
// The views' own fixed texts come in pairs; the language of the moment picks one.
#include <QString>

namespace larkhome::ui::views {

inline QString pick(bool is_zh, const char* zh, const char* en) {
    return QString::fromUtf8(is_zh ? zh : en);
}

inline QString qstr(const std::string& s) { return QString::fromStdString(s); }

}  // namespace larkhome::ui::views
