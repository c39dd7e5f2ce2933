/*
 * Splits a listing keyword into literal characters, one-character wildcards and any-run wildcards,
 * then matches texts against them in memory. Parse refuses input that SearchableText rejects,
 * since both it and Matches step by lead byte and rely on well-formed UTF-8. Texts given to
 * Matches must pass the same check, and for SQLite go through FoldForSQLite, because literals are
 * compared byte for byte.
 */
#include "database/like_pattern.h"

#include "larkhome/common/utf8.h"

namespace larkhome::server::database {
namespace {

// Bytes of the character starting with `lead` (the text is well-formed).
std::size_t CharLength(unsigned char lead) {
    // The high bits give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3.
    return lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 4;
}

bool HoldsNonCharacterSQLiteRewrites(std::string_view text) {
    // U+FFFE and U+FFFF: EF BF BE / EF BF BF.
    for (std::size_t at = text.find("\xEF\xBF"); at != std::string_view::npos;
         at = text.find("\xEF\xBF", at + 1)) {
        // Masking the low bit accepts BE and BF together; U+FFFD ends in BD, which masks to BC and
        // passes.
        if (at + 2 < text.size() && (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xBE) return true;
    }
    return false;
}

}  // namespace

void FoldForSQLite(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

bool SearchableText(std::string_view text, Backend backend) {
    if (text.find('\0') != std::string_view::npos || !utf8::is_valid(text)) return false;
    return backend != Backend::kSQLite || !HoldsNonCharacterSQLiteRewrites(text);
}

std::optional<LikePattern> LikePattern::Parse(std::string_view keyword, Backend backend) {
    if (keyword.size() > kMaxKeyword || !SearchableText(keyword, backend)) return std::nullopt;
    std::string pattern = "%" + std::string(keyword) + "%";
    if (backend == Backend::kSQLite) FoldForSQLite(pattern);
    const bool escapes = backend == Backend::kPostgreSQL;
    LikePattern out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '%' || c == '_') {
            out.elements_.push_back({c == '%' ? Element::kAny : Element::kOne, {}});
            ++i;
            continue;
        }
        // A "\" before the pattern's closing "%" makes that "%" plain; the
        // pattern never ends in a lone "\".
        if (escapes && c == '\\') ++i;
        const std::size_t len = CharLength(static_cast<unsigned char>(pattern[i]));
        out.elements_.push_back({Element::kLiteral, pattern.substr(i, len)});
        i += len;
    }
    std::string run;
    for (const Element& e : out.elements_) {
        if (e.kind == Element::kLiteral) {
            run += e.bytes;
            // Strictly longer, so the first of equal runs stays: "ab_cde" gives "cde", "ab_cd"
            // gives "ab".
            if (run.size() > out.longest_.size()) out.longest_ = run;
        } else {
            run.clear();
        }
    }
    const auto& el = out.elements_;
    // An empty keyword gives "%%", two elements, and is not plain.
    out.plain_ = el.size() >= 3 && el.front().kind == Element::kAny && el.back().kind == Element::kAny;
    for (std::size_t k = 1; out.plain_ && k + 1 < el.size(); ++k)
        out.plain_ = el[k].kind == Element::kLiteral;
    return out;
}

bool LikePattern::Matches(std::string_view text) const {
    // Left to right; on a mismatch the last "%" takes one more character.
    const std::size_t n = elements_.size();
    const std::size_t none = static_cast<std::size_t>(-1);
    std::size_t p = 0, t = 0, star = none, star_t = 0;
    while (t < text.size()) {
        if (p < n && elements_[p].kind == Element::kAny) {
            star = p++;
            star_t = t;
            continue;
        }
        if (p < n) {
            const Element& e = elements_[p];
            if (e.kind == Element::kOne) {
                ++p;
                t += CharLength(static_cast<unsigned char>(text[t]));
                continue;
            }
            if (text.compare(t, e.bytes.size(), e.bytes) == 0) {
                ++p;
                t += e.bytes.size();
                continue;
            }
        }
        // Backtracking to the latest "%" is enough, as an earlier one could gain nothing by taking
        // more. "%ab%" on "aab" fails at the second "a", restarts at byte 1 and matches there.
        if (star == none) return false;
        p = star + 1;
        star_t += CharLength(static_cast<unsigned char>(text[star_t]));
        t = star_t;
    }
    while (p < n && elements_[p].kind == Element::kAny) ++p;
    return p == n;
}

}  // namespace larkhome::server::database
