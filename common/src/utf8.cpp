/*
 * Walks byte strings as UTF-8, one sequence at a time, to check, repair, trim, measure and build
 * text. The readers that go through a whole text share one step: they ask for the length of the
 * well-formed sequence at the current index, where 0 means malformed, and move on by that length.
 * What they do with a 0 differs: the check fails, the repair writes a replacement character, and
 * trimming and counting treat the byte as one ordinary character. No state is kept between calls.
 */
#include "larkhome/common/utf8.h"

#include <cstdint>

namespace larkhome::utf8 {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is not one.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    // The bounds test comes before the read, so a sequence cut off by the end of the text counts
    // as malformed.
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        if (i + k >= s.size()) return false;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return b >= lo && b <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    // The narrowed second byte rules out forms that have valid bit patterns but are not UTF-8.
    // After E0 and F0 it bars overlong forms (E0 80 80 would be another spelling of U+0000), after
    // ED the surrogates from U+D800, and after F4 values above U+10FFFF.
    if (b0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Length of the maximal prefix of an ill-formed sequence (WHATWG / Unicode "substitution of
// maximal subparts"): the lead byte plus the continuation bytes that could still have fitted.
std::size_t invalid_prefix_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t need = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        need = 1;
    else if (b0 == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF)
        need = 2;
    else if (b0 == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (b0 == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3)
        need = 3;
    else if (b0 == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else
        return 1;
    std::size_t len = 1;
    for (std::size_t k = 1; k <= need && i + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) break;
        // Only the byte right after the lead has a narrowed range, so the full one applies from
        // here on. For E2 82 41 the loop accepts 82 and stops at 41, giving 2, and the letter A is
        // then read on its own.
        lo = 0x80;
        hi = 0xBF;
        ++len;
    }
    return len;
}

// Needs a `len` that valid_sequence_length returned for the same index, since it checks neither
// bounds nor ranges. E3 80 80 gives 3, then 3 << 6, then 3 << 12, which is U+3000.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// Covers Unicode white space beyond ASCII, such as the ideographic space U+3000. The zero-width
// space U+200B lies just past the range in the default case and is not a space here.
bool is_space(std::uint32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

bool is_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = valid_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Valid input comes back unchanged. The result can outgrow the reserved size, because a single bad
// byte turns into three.
std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = valid_sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // Always at least 1, so the loop moves on even when the byte cannot start a sequence.
            i += invalid_prefix_length(bytes, i);
        }
    }
    return out;
}

// The result is a view into the caller's bytes and lives no longer than they do. Malformed bytes
// count as non-space, so they stop the trimming and are kept.
std::string_view trim(std::string_view text) {
    // Walk forward over leading spaces.
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t n = valid_sequence_length(text, start);
        if (n == 0 || !is_space(decode_at(text, start, n))) break;
        start += n;
    }
    // Walk forward remembering the end of the last non-space character.
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();) {
        std::size_t n = valid_sequence_length(text, i);
        const bool space = n != 0 && is_space(decode_at(text, i, n));
        if (n == 0) n = 1;
        i += n;
        if (!space) end = i;
    }
    return text.substr(start, end - start);
}

// Looks only at the start of the text. The controls U+0080 to U+009F take two bytes in UTF-8, C2
// followed by 80 to 9F, hence the answer 2.
std::size_t control_length(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x20 || b0 == 0x7F) return 1;
    if (b0 == 0xC2 && text.size() > 1) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        if (b1 >= 0x80 && b1 <= 0x9F) return 2;
    }
    return 0;
}

// Appends to `out` and keeps what is there. U+20AC falls in the three-byte branch and becomes E2
// 82 AC.
void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Each malformed byte counts as one, so the count can differ from that of the text lossy() makes:
// a lone E2 82 counts as 2 here but becomes one replacement character there.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = valid_sequence_length(text, i);
        i += n == 0 ? 1 : n;
        ++count;
    }
    return count;
}

}  // namespace larkhome::utf8
