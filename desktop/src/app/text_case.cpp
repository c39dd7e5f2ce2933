#include "app/text_case.h"

#include "larkhome/common/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace larkhome::app {

namespace {

// The Unicode case tables of the C.UTF-8 locale, made once; nothing when it is missing.
locale_t unicode_locale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// Decodes one UTF-8 character at `i`; false (and advances one byte) for an invalid sequence.
bool decode(std::string_view s, std::size_t& i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return false;
    }
    char32_t v = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        v = (v << 6) | (b & 0x3F);
    }
    i += len;
    cp = v;
    return true;
}

bool is_cased_letter(char32_t cp, locale_t loc) {
    return loc && (iswupper_l(static_cast<wint_t>(cp), loc) || iswlower_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    const locale_t loc = unicode_locale();
    std::string out;
    out.reserve(text.size());
    bool prev_cased = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {  // ASCII fast path
            out.push_back(ascii_lower_char(static_cast<char>(b)));
            prev_cased = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
            ++i;
            continue;
        }
        const std::size_t start = i;
        char32_t cp = 0;
        if (!decode(text, i, cp)) {
            out.push_back(text[start]);  // invalid byte kept as it is
            prev_cased = false;
            continue;
        }
        if (cp == 0x130) {  // capital I with dot above lowers to i + combining dot
            out.append("i\xCC\x87");
        } else if (cp == 0x3A3) {  // capital sigma: final form at the end of a word
            std::size_t j = i;
            char32_t next = 0;
            const bool next_cased = j < text.size() && decode(text, j, next) && is_cased_letter(next, loc);
            utf8::encode(prev_cased && !next_cased ? 0x3C2 : 0x3C3, out);
        } else {
            utf8::encode(loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp, out);
        }
        prev_cased = is_cased_letter(cp, loc);
    }
    return out;
}

}  // namespace larkhome::app
