/*
 * Keeps a catalogue as parallel columns indexed by row and searches them in memory. Add folds the
 * texts, splits each path into directory and name, and swaps repeated values for small numbers.
 * Find turns its filters into those same numbers, picks candidate rows by the pattern's longest
 * literal, and runs the full match only where holding that literal does not settle it. RowOrder
 * maps the ids of another order to row positions, from which Reordered builds a second copy.
 * Adding has to be over before searches begin; searching changes no member.
 */
#include "database/search_rows.h"

#include <algorithm>
#include <cstring>

namespace larkhome::server::database {

// Numbers run from 0 without gaps in order of first appearance, because the map's size is read
// before the new entry goes in. Add relies on this to recognise a new directory.
std::uint32_t SearchRows::Values::Number(std::string_view value) {
    if (last_number != kNone && value == last) return last_number;
    auto it = numbers.find(value);
    if (it == numbers.end()) {
        it = numbers.emplace(std::string(value), static_cast<std::uint32_t>(numbers.size())).first;
        text_bytes += value.size();
    }
    last = value;
    last_number = it->second;
    return last_number;
}

// Leaves `last` alone, unlike Number, so that concurrent searches can call it on a shared copy.
std::uint32_t SearchRows::Values::Find(const std::string& value) const {
    auto it = numbers.find(value);
    return it == numbers.end() ? kNone : it->second;
}

std::size_t SearchRows::Values::bytes() const {
    // Counted as values come (a copy's bound is looked at after every row):
    // each node about 64 bytes besides a text that does not fit in it.
    return numbers.bucket_count() * sizeof(void*) + numbers.size() * 64 + text_bytes;
}

void SearchRows::Add(std::string_view id, std::string_view name, std::string_view path, std::string_view type,
                     std::optional<std::string_view> folder, std::string_view device_id) {
    ids_ += id;
    id_at_.push_back(static_cast<std::uint32_t>(ids_.size()));
    const bool name_ok = AppendText(name);
    // text_at_.back() is still this row's start, since its end is pushed only on the next line.
    // The view holds only until text_ grows again.
    const std::string_view folded_name(text_.data() + text_at_.back(), name.size());
    text_at_.push_back(static_cast<std::uint32_t>(text_.size()));
    path_.assign(path);
    // Fold stands first in the condition so that the path is folded even when the name already
    // failed; the suffix comparison below needs both folded. Once false, searchable_ stays false.
    if (!Fold(path_.data(), path_.size()) || !name_ok) searchable_ = false;
    // A well-formed name starts a character, so at the path's end it is read
    // as the same characters there (a copy with another name is not searched).
    const bool tail = std::string_view(path_).ends_with(folded_name);
    // Path "/music/a.mp3" with name "a.mp3" leaves the directory "/music/"; the slash stays with
    // it, so directory plus name gives back the exact path.
    const std::string_view dir_text =
        tail ? std::string_view(path_).substr(0, path_.size() - folded_name.size()) : std::string_view(path_);
    const std::uint32_t number = dir_numbers_.Number(dir_text);
    // dir_at_ holds one more entry than there are directories, so this is true only for a number
    // just given out. The first directory gets 0 while the size is 1; a second row there finds
    // size 2 and stores nothing.
    if (number + 1 == dir_at_.size()) {
        dir_text_.append(dir_text);
        dir_at_.push_back(static_cast<std::uint32_t>(dir_text_.size()));
    }
    dir_.push_back(tail ? number : number | kApart);
    type_.push_back(types_.Number(type));
    folder_.push_back(folder ? folders_.Number(*folder) : kNone);
    device_.push_back(devices_.Number(device_id));
}

// Adding a row after this would number directories from 0 again, while dir_at_ still counts the
// old ones, so the row would point at another directory's text.
void SearchRows::AddingDone() {
    dir_numbers_ = Values{};
    path_ = std::string{};
}

// Works in place and keeps the length, so offsets taken before folding stay right.
bool SearchRows::Fold(char* p, std::size_t size) const {
    // One pass folds SQLite's letters and sees whether the text is plain
    // ASCII without NUL, which needs no further check (most names are).
    char* const begin = p;
    char* const end = p + size;
    unsigned plain = 1;
    if (backend_ == Backend::kSQLite) {
        for (; p != end; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            // The unsigned subtraction covers both ends in one comparison: 0 wraps to a huge value
            // and fails, 1 to 127 pass, and 128 gives 127, which fails.
            plain &= static_cast<unsigned>(c - 1u < 0x7Fu);
            if (c - unsigned{'A'} < 26u) *p = static_cast<char>(c + ('a' - 'A'));
        }
    } else {
        for (; p != end; ++p) plain &= static_cast<unsigned>(static_cast<unsigned char>(*p) - 1u < 0x7Fu);
    }
    return plain || SearchableText(std::string_view(begin, size), backend_);
}

bool SearchRows::AppendText(std::string_view text) {
    const std::size_t at = text_.size();
    text_.append(text);
    text_ += '\0';
    return Fold(text_.data() + at, text.size());
}

// Only the per-row columns are rearranged. The value tables and directories are copied whole, so
// the numbers in the rows keep their meaning.
SearchRows SearchRows::Reordered(const std::vector<std::uint32_t>& order) const {
    SearchRows out(backend_);
    out.searchable_ = searchable_;
    out.types_ = types_;
    out.folders_ = folders_;
    out.devices_ = devices_;
    out.dir_text_ = dir_text_;
    out.dir_at_ = dir_at_;
    out.dir_.reserve(order.size());
    out.ids_.reserve(ids_.size());
    out.text_.reserve(text_.size());
    out.id_at_.reserve(order.size() + 1);
    out.text_at_.reserve(order.size() + 1);
    for (auto* v : {&out.type_, &out.folder_, &out.device_}) v->reserve(order.size());
    for (const std::uint32_t row : order) {
        out.ids_ += id(row);
        out.id_at_.push_back(static_cast<std::uint32_t>(out.ids_.size()));
        // The length runs to the next row's start, so the closing NUL is copied along with the
        // name.
        out.text_.append(text_, text_at_[row], text_at_[row + 1] - text_at_[row]);
        out.text_at_.push_back(static_cast<std::uint32_t>(out.text_.size()));
        out.dir_.push_back(dir_[row]);
        out.type_.push_back(type_[row]);
        out.folder_.push_back(folder_[row]);
        out.device_.push_back(device_[row]);
    }
    return out;
}

// The map's keys are views into the copy's id text, so `rows` must outlive this object and stay
// unchanged.
RowOrder::RowOrder(const SearchRows& rows) : rows_(rows) {
    position_.reserve(rows.size());
    for (std::uint32_t row = 0; row < rows.size(); ++row) position_.emplace(rows.id(row), row);
}

void RowOrder::Begin() {
    order_.clear();
    order_.reserve(rows_.size());
    seen_.assign(rows_.size(), false);
    same_ = true;
}

// A refusal lasts until the next Begin, so a caller may keep feeding ids and learn the outcome
// from Finish.
bool RowOrder::Next(std::string_view id) {
    if (!same_) return false;
    const auto it = position_.find(id);
    if (it == position_.end() || seen_[it->second]) {
        same_ = false;
        return false;
    }
    seen_[it->second] = true;
    order_.push_back(it->second);
    return true;
}

std::optional<SearchRows> RowOrder::Finish() const {
    // Next has refused unknown and repeated ids, so an equal count proves that every row came
    // exactly once. Two good ids for a copy of three rows give nullopt.
    if (!same_ || order_.size() != rows_.size()) return std::nullopt;
    return rows_.Reordered(order_);
}

// Sums capacities rather than sizes, as the spare room of a buffer takes memory too.
std::size_t SearchRows::bytes() const {
    std::size_t sum = ids_.capacity() + text_.capacity() + dir_text_.capacity();
    for (const auto* v : {&id_at_, &text_at_, &dir_, &dir_at_, &type_, &folder_, &device_})
        sum += v->capacity() * sizeof(std::uint32_t);
    return sum + types_.bytes() + folders_.bytes() + devices_.bytes() + dir_numbers_.bytes() +
           path_.capacity();
}

std::vector<std::string> SearchRows::types() const {
    std::vector<std::string> out;
    out.reserve(types_.numbers.size());
    for (const auto& [text, number] : types_.numbers) out.push_back(text);
    return out;
}

std::string_view SearchRows::id(std::uint32_t position) const {
    return std::string_view(ids_).substr(id_at_[position], id_at_[position + 1] - id_at_[position]);
}

bool SearchRows::Wanted(std::uint32_t row, std::uint32_t type, std::uint32_t folder,
                        std::uint32_t device) const {
    return (type == kAnyValue || type_[row] == type) && (folder == kAnyValue || folder_[row] == folder) &&
           (device == kAnyValue || device_[row] == device);
}

// The extra 1 drops the closing NUL. Names "a.mp3" and "b" give starts 0, 6, 8, so row 1 is 8 - 6
// - 1 = 1 byte long.
std::string_view SearchRows::name(std::uint32_t row) const {
    return std::string_view(text_).substr(text_at_[row], text_at_[row + 1] - text_at_[row] - 1);
}

std::string_view SearchRows::dir(std::uint32_t number) const {
    return std::string_view(dir_text_).substr(dir_at_[number], dir_at_[number + 1] - dir_at_[number]);
}

// A row set apart has its whole path as directory text, so name and path are tested separately.
// Otherwise the joined path alone is tested, in a buffer reused from row to row.
bool SearchRows::RowMatches(std::uint32_t row, const LikePattern& pattern, std::string& scratch) const {
    const std::uint32_t d = dir_[row];
    if (d & kApart) return pattern.Matches(name(row)) || pattern.Matches(dir(d & ~kApart));
    scratch.assign(dir(d));
    scratch.append(name(row));
    return pattern.Matches(scratch);
}

std::vector<std::uint32_t> SearchRows::Find(const LikePattern* pattern, const std::string& type,
                                            const std::string& folder, const std::string& device_id) const {
    std::vector<std::uint32_t> found;
    const auto number = [](const Values& values, const std::string& v) {
        return v.empty() ? kAnyValue : values.Find(v);
    };
    const std::uint32_t want_type = number(types_, type), want_folder = number(folders_, folder),
                        want_device = number(devices_, device_id);
    // A filter value that no row holds ends the search here. This also keeps kNone from being
    // compared with rows that have no folder, which carry the same number.
    if (want_type == kNone || want_folder == kNone || want_device == kNone) return found;
    const auto rows = static_cast<std::uint32_t>(size());
    if (!pattern) {
        for (std::uint32_t row = 0; row < rows; ++row) {
            if (Wanted(row, want_type, want_folder, want_device)) found.push_back(row);
        }
        return found;
    }
    std::string scratch;
    const std::string& needle = pattern->longest_literal();
    // Without a literal there is nothing to narrow the rows by, so each one passing the filters
    // gets the full match.
    if (needle.empty()) {
        for (std::uint32_t row = 0; row < rows; ++row) {
            if (Wanted(row, want_type, want_folder, want_device) && RowMatches(row, *pattern, scratch))
                found.push_back(row);
        }
        return found;
    }
    // Only rows holding the longest plain run can match. The names are
    // scanned for it once; a directory holding it makes each of its rows a
    // candidate, and so does one ending in the run's first bytes for each row
    // whose path goes on with the name (the run may go on there).
    enum : std::uint8_t { kNoRun, kHoldsRun, kRunMayGoOn };
    const std::size_t dirs = dir_at_.size() - 1;
    std::vector<std::uint8_t> dir_state(dirs, kNoRun);
    bool any_dir = false;
    for (std::uint32_t d = 0; d < dirs; ++d) {
        const std::string_view text = dir(d);
        if (text.find(needle) != std::string_view::npos) {
            dir_state[d] = kHoldsRun;
        } else {
            // k stops short of the whole run, which was ruled out above. For the run "music/so"
            // and directory "/music/", k = 7 fails and k = 6 matches "music/", so a name starting
            // with "so" could complete it.
            for (std::size_t k = std::min(text.size(), needle.size() - 1); k > 0; --k) {
                if (text.ends_with(std::string_view(needle).substr(0, k))) {
                    dir_state[d] = kRunMayGoOn;
                    break;
                }
            }
        }
        any_dir |= dir_state[d] != kNoRun;
    }
    // Rows whose name holds the run, in order.
    std::vector<std::uint32_t> named;
    const char* base = text_.data();
    std::size_t from = 0;
    std::uint32_t row = 0;
    while (from < text_.size()) {
        const void* hit = ::memmem(base + from, text_.size() - from, needle.data(), needle.size());
        if (!hit) break;
        const auto at = static_cast<std::uint32_t>(static_cast<const char*>(hit) - base);
        // Finds the last start not after the hit: with starts 0, 6, 8 a hit at 6 gives row 1. Hits
        // only move forward, so the search can begin at the previous row.
        row = static_cast<std::uint32_t>(std::upper_bound(text_at_.begin() + row, text_at_.end(), at) -
                                         text_at_.begin() - 1);
        named.push_back(row);
        // Going straight to the next name lists a row once however often its name holds the run,
        // and keeps `named` ascending for the merge below.
        from = text_at_[row + 1];
    }
    // `sure` skips the full match when the run was seen whole and the pattern is plain; the
    // filters are checked either way.
    const auto keep = [&](std::uint32_t r, bool sure) {
        if (Wanted(r, want_type, want_folder, want_device) && (sure || RowMatches(r, *pattern, scratch)))
            found.push_back(r);
    };
    if (!any_dir) {
        for (const std::uint32_t r : named) keep(r, pattern->plain());
        return found;
    }
    auto next_named = named.begin();
    // Walks all rows in step with `named`, so the result stays in listing order without sorting or
    // duplicates.
    for (std::uint32_t r = 0; r < rows; ++r) {
        const bool by_name = next_named != named.end() && *next_named == r;
        if (by_name) ++next_named;
        const std::uint32_t d = dir_[r];
        const std::uint8_t state = dir_state[d & ~kApart];
        if (by_name || state == kHoldsRun) {
            keep(r, pattern->plain());
        } else if (state == kRunMayGoOn && !(d & kApart)) {
            // Only the run's beginning was seen, so even a plain pattern needs the full match.
            // Rows set apart are left out, as nothing follows their directory text.
            keep(r, false);
        }
    }
    return found;
}

}  // namespace larkhome::server::database
