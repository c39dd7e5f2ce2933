#include "http/log_text.h"

#include <fmt/format.h>

#include <cstdio>

namespace larkhome::server::http {

namespace {

// The longest prefix of at most `limit` bytes that ends on a character
// boundary of UTF-8 text (a lead byte is never left without its tail).
std::size_t CutPoint(std::string_view text, std::size_t limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

std::string LogText(std::string_view text) {
    const std::size_t full = text.size();
    if (full > kLogTextLimit) text = text.substr(0, CutPoint(text, kLogTextLimit));
    std::string out;
    out.reserve(text.size() + 32);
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
    if (full > text.size()) out += fmt::format("…({} bytes)", full);
    return out;
}

}  // namespace larkhome::server::http
