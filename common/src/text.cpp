/*
 * ASCII-only case folding and comparison, plus lower-case hex output of raw bytes.
 */
#include "larkhome/common/text.h"

namespace larkhome::text {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string hex_lower(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        // Without the unsigned cast, a negative char would give a negative index. Byte 0xAF yields
        // "af".
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(kHexLower[c >> 4]);
        out.push_back(kHexLower[c & 0x0F]);
    }
    return out;
}

}  // namespace larkhome::text
