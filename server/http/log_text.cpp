#include "http/log_text.h"

#include <cstdio>

namespace larkhome::server::http {

std::string LogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f || ch == '"' || ch == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace larkhome::server::http
