#pragma once
// A listing keyword read the way the database reads "%keyword%" in a LIKE, so
// the catalogue can be searched in memory with exactly the database's answers.
// Pure; thread-safe once made.
#include "database/db.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::server::database {

class LikePattern {
public:
    // The pattern "%keyword%" as `backend` reads it: "%" any run of characters,
    // "_" one character; on PostgreSQL "\" makes the next character plain.
    // SQLite's LIKE ignores ASCII case only, so there the keyword's ASCII
    // letters are folded (the text must be folded alike, FoldForSQLite).
    // nullopt for a keyword the memory search would not answer exactly as the
    // database does (a NUL byte, text that is not well-formed UTF-8, U+FFFE or
    // U+FFFF, which SQLite reads as U+FFFD, or one longer than kMaxKeyword):
    // the database answers those itself.
    static std::optional<LikePattern> Parse(std::string_view keyword, Backend backend);

    // True when the pattern is "%" literal "%": a match is a substring test.
    [[nodiscard]] bool plain() const { return plain_; }
    // The longest run of plain characters: every matching text holds it ("" when none).
    [[nodiscard]] const std::string& longest_literal() const { return longest_; }
    // Whether the whole of `text` (well-formed UTF-8, folded like the keyword) matches.
    [[nodiscard]] bool Matches(std::string_view text) const;

private:
    struct Element {
        enum Kind { kLiteral, kOne, kAny } kind;
        std::string bytes;  // kLiteral: one character
    };
    std::vector<Element> elements_;
    std::string longest_;
    bool plain_ = false;
};

inline constexpr std::size_t kMaxKeyword = 1024;

// ASCII letters lower-cased, every other byte kept: how SQLite's LIKE sees text.
void FoldForSQLite(std::string& text);

// Whether the memory search reads `text` exactly as `backend`'s LIKE does:
// well-formed UTF-8 without NUL (and, for SQLite, without U+FFFE / U+FFFF).
bool SearchableText(std::string_view text, Backend backend);

}  // namespace larkhome::server::database
