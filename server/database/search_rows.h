#pragma once
// One account's catalogue in one listing order, as much of it as a keyword
// search needs: each row's id, its name and path folded the way the
// database's LIKE sees them, and its type, folder and device. Made once, then
// read by many threads at once.
//
// A path mostly ends with its row's name: it is then kept as its directory
// (each distinct one once) followed by the name, and the names alone are one
// contiguous buffer. A "%keyword%" that matches the name matches the path
// too, so such a row matches exactly when its path does.
#include "database/like_pattern.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace larkhome::server::database {

class SearchRows {
public:
    explicit SearchRows(Backend backend) : backend_(backend) {}

    // Appends the next row in listing order. `name` and `path` as the LIKE
    // compares them (PostgreSQL: already LOWER()ed by the database; SQLite:
    // as stored, folded here). A missing folder never equals a filter.
    void Add(std::string_view id, std::string_view name, std::string_view path, std::string_view type,
             std::optional<std::string_view> folder, std::string_view device_id);
    // Every row is added: what only adding needs (each directory's number
    // by its text) is let go before the copy is kept. No row is added after.
    void AddingDone();

    // False once a row's text is one the memory search would not read exactly
    // as the database does: the database has to answer this catalogue's searches.
    bool searchable() const { return searchable_; }
    std::size_t size() const { return id_at_.size() - 1; }
    // Memory held, for the cache's bound.
    std::size_t bytes() const;

    // The same rows in another order: `order` holds each row's position here,
    // once each (RowOrder checks that).
    SearchRows Reordered(const std::vector<std::uint32_t>& order) const;

    // Positions (in listing order) of the rows whose name or path matches
    // (`pattern` nullptr: every row) and whose type, folder and device equal
    // the given values ("" = any).
    std::vector<std::uint32_t> Find(const LikePattern* pattern, const std::string& type,
                                    const std::string& folder, const std::string& device_id) const;
    std::string_view id(std::uint32_t position) const;
    // Every type some row holds.
    std::vector<std::string> types() const;

private:
    // Each field's distinct values, numbered.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
    };
    struct Values {
        std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> numbers;
        std::string last;  // rows in a row mostly share a value: looked up once
        std::uint32_t last_number = 0xFFFFFFFFu;
        std::size_t text_bytes = 0;  // the values' texts
        std::uint32_t Number(std::string_view value);
        // kNone when no row holds `value`.
        std::uint32_t Find(const std::string& value) const;
        std::size_t bytes() const;
    };
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    static constexpr std::uint32_t kAnyValue = 0xFFFFFFFEu;

    // Appends `text` and a NUL to text_, folded as the LIKE compares it; false
    // when the memory search would not read it exactly.
    bool AppendText(std::string_view text);
    bool Wanted(std::uint32_t row, std::uint32_t type, std::uint32_t folder, std::uint32_t device) const;
    // Whether the row's name or path matches; `scratch` holds the path put together.
    bool RowMatches(std::uint32_t row, const LikePattern& pattern, std::string& scratch) const;
    std::string_view name(std::uint32_t row) const;
    std::string_view dir(std::uint32_t number) const;
    // Folds `size` bytes at `p` as the LIKE compares them; false when the
    // memory search would not read them exactly.
    bool Fold(char* p, std::size_t size) const;

    Backend backend_;
    bool searchable_ = true;
    // Each row's id, one after another; id_at_[row] is where it starts.
    std::string ids_;
    std::vector<std::uint32_t> id_at_{0};
    // Each row's name and a NUL; text_at_[row] is where its name starts.
    std::string text_;
    std::vector<std::uint32_t> text_at_{0};
    // Each row's directory by number: its path is that directory followed by
    // its name, or (kApart set) the directory's text is the whole path.
    static constexpr std::uint32_t kApart = 0x80000000u;
    std::vector<std::uint32_t> dir_;
    // The directories' texts by number, one after another.
    std::string dir_text_;
    std::vector<std::uint32_t> dir_at_{0};
    std::vector<std::uint32_t> type_, folder_, device_;
    Values types_, folders_, devices_;
    // Used while rows are added, until AddingDone (a copy reordered has none): the directories numbered so far, and the path
    // being folded.
    Values dir_numbers_;
    std::string path_;
};

// Another order of a copy's rows, from that order's ids read one by one from
// the database: made only when they are exactly the copy's ids, each once
// (rows that changed between the two reads are not).
class RowOrder {
public:
    // Indexes the copy's ids once, for any number of orders.
    explicit RowOrder(const SearchRows& rows);
    // Starts the ids of one order.
    void Begin();
    // Takes the order's next id; false once it is not one of the copy's or came before.
    bool Next(std::string_view id);
    // The copy in the order given since Begin(); nullopt unless every row came once.
    std::optional<SearchRows> Finish() const;

private:
    const SearchRows& rows_;
    std::unordered_map<std::string_view, std::uint32_t> position_;
    std::vector<std::uint32_t> order_;
    std::vector<bool> seen_;
    bool same_ = true;
};

}  // namespace larkhome::server::database
