/*
 * Turns raw listing parameters into values fit for a query: bounded page numbers, a fixed ORDER BY
 * text and a lower-cased keyword. The page parsers report no error, because a failure of
 * ParseWhole becomes their default. The only state kept between calls is the locale handle, which
 * LowerUnicode uses on each call.
 */
#include "handlers/catalogue_query.h"

#include "larkhome/common/text.h"
#include "larkhome/common/utf8.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace larkhome::server::handlers {
namespace {

// from_chars takes a minus but no plus, so one plus is removed here and "+-5" is refused by hand.
// Trailing characters or a number beyond 64 bits fail the whole text: "12x" is not read as 12.
bool ParseWhole(std::string_view text, std::int64_t& out) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return false;
    }
    if (text.empty()) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Null when the system has neither locale; LowerUnicode then folds ASCII letters only.
locale_t Utf8Locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

}  // namespace

std::int64_t ParsePage(std::string_view text) {
    std::int64_t v = 0;
    if (!ParseWhole(text, v) || v < 1) return 1;
    return std::min(v, kMaxPage);
}

std::int64_t ParsePageSize(std::string_view text) {
    std::int64_t v = 0;
    if (!ParseWhole(text, v) || v < 1 || v > 500) return 100;
    return v;
}

const char* SortClause(std::string_view sort) {
    // Each order ends with the row id: rows of equal keys (one sync's rows
    // share created_at) keep one order from page to page on both databases.
    if (sort == "name") return "LOWER(name), id";
    if (sort == "size") return "size DESC, id";
    return "created_at DESC, id";
}

std::string LowerUnicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    locale_t loc = Utf8Locale();
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the length. "É" is C3 89: C3 >> 5 is 6, so 2 bytes; (3 <<
        // 6) | 9 is C9, which lowers to E9.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool valid = len > 0 && i + len <= text.size();
        char32_t cp = 0;
        if (valid) {
            cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < len; ++k) {
                const auto cc = static_cast<unsigned char>(text[i + k]);
                if ((cc & 0xC0) != 0x80) {
                    valid = false;
                    break;
                }
                cp = (cp << 6) | (cc & 0x3F);
            }
        }
        // Only this byte is copied, so the next one is tried as a lead byte again and a broken
        // sequence cannot swallow a valid character after it.
        if (!valid) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        char32_t lower = cp;
        if (loc)
            lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
        else if (cp < 0x80)
            lower = static_cast<char32_t>(text::ascii_lower(static_cast<char>(cp)));
        utf8::encode(lower, out);
        i += len;
    }
    return out;
}

}  // namespace larkhome::server::handlers
