#include "database/search_rows.h"

#include "database/packed.h"

#include <algorithm>
#include <cstring>

namespace larkhome::server::database {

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
    const std::string_view folded_name(text_.data() + text_at_.back(), name.size());
    text_at_.push_back(static_cast<std::uint32_t>(text_.size()));
    path_.assign(path);
    if (!Fold(path_.data(), path_.size()) || !name_ok) searchable_ = false;
    // A well-formed name starts a character, so at the path's end it is read
    // as the same characters there (a copy with another name is not searched).
    const bool tail = std::string_view(path_).ends_with(folded_name);
    const std::string_view dir_text =
        tail ? std::string_view(path_).substr(0, path_.size() - folded_name.size()) : std::string_view(path_);
    const std::uint32_t number = dir_numbers_.Number(dir_text);
    if (number + 1 == dir_at_.size()) {
        dir_text_.append(dir_text);
        dir_at_.push_back(static_cast<std::uint32_t>(dir_text_.size()));
    }
    dir_.push_back(tail ? number : number | kApart);
    type_.push_back(types_.Number(type));
    folder_.push_back(folder ? folders_.Number(*folder) : kNone);
    device_.push_back(devices_.Number(device_id));
}

void SearchRows::AddingDone() {
    dir_numbers_ = Values{};
    path_ = std::string{};
}

bool SearchRows::Fold(char* p, std::size_t size) const {
    // One pass folds SQLite's letters and sees whether the text is plain
    // ASCII without NUL, which needs no further check (most names are).
    char* const begin = p;
    char* const end = p + size;
    unsigned plain = 1;
    if (backend_ == Backend::kSQLite) {
        for (; p != end; ++p) {
            const auto c = static_cast<unsigned char>(*p);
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
        out.text_.append(text_, text_at_[row], text_at_[row + 1] - text_at_[row]);
        out.text_at_.push_back(static_cast<std::uint32_t>(out.text_.size()));
        out.dir_.push_back(dir_[row]);
        out.type_.push_back(type_[row]);
        out.folder_.push_back(folder_[row]);
        out.device_.push_back(device_[row]);
    }
    return out;
}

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
    if (!same_ || order_.size() != rows_.size()) return std::nullopt;
    return rows_.Reordered(order_);
}

namespace {

using namespace packed;

constexpr std::uint32_t kPackMark = 0x4C485234;  // "LHR4" in this machine's byte order
// No buffer of a copy is larger (a kept copy holds at most 32 MiB): no
// damaged length makes a larger allocation.
constexpr std::uint32_t kMaxBlock = std::uint32_t{64} << 20;

void PutBlockOf(std::string& out, std::string_view bytes, const SearchRows::PutBlock& put_block) {
    PutCount(out, bytes.size());
    put_block(out, bytes);
}

void PutBlockOf(std::string& out, const LargeVector<std::uint32_t>& v,
                const SearchRows::PutBlock& put_block) {
    PutBlockOf(out,
               std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(std::uint32_t)),
               put_block);
}

bool TakeBlockOf(std::string_view& in, LargeText& to, const SearchRows::TakeBlock& take_block) {
    std::uint32_t n = 0;
    if (!TakeCount(in, n) || n > kMaxBlock) return false;
    to.resize(n);
    return take_block(in, to.data(), n);
}

bool TakeBlockOf(std::string_view& in, LargeVector<std::uint32_t>& to,
                 const SearchRows::TakeBlock& take_block) {
    std::uint32_t n = 0;
    if (!TakeCount(in, n) || n > kMaxBlock || n % sizeof(std::uint32_t) != 0) return false;
    to.resize(n / sizeof(std::uint32_t));
    return take_block(in, reinterpret_cast<char*>(to.data()), n);
}

// Offsets go as the steps between them (each row's length), which compress
// to a few bytes a thousand rows where the offsets themselves do not compress.
LargeVector<std::uint32_t> Steps(const LargeVector<std::uint32_t>& at) {
    LargeVector<std::uint32_t> steps(at.size());
    for (std::size_t i = 1; i < at.size(); ++i) steps[i] = at[i] - at[i - 1];
    if (!at.empty()) steps[0] = at[0];
    return steps;
}

void AddUpSteps(LargeVector<std::uint32_t>& at) {
    for (std::size_t i = 1; i < at.size(); ++i) at[i] += at[i - 1];  // wrapping sums fail Offsets below
}

// Offsets into a buffer of `size` bytes: one more than the rows, from 0 to
// `size`, never falling, each step at least `least`.
bool Offsets(const LargeVector<std::uint32_t>& at, std::size_t rows, std::size_t size, std::uint32_t least) {
    if (at.size() != rows + 1 || at.front() != 0 || at.back() != size) return false;
    for (std::size_t i = 1; i < at.size(); ++i)
        if (at[i] < at[i - 1] || at[i] - at[i - 1] < least) return false;
    return true;
}

}  // namespace

void SearchRows::Pack(std::string& out, const PutBlock& put_block) const {
    PutCount(out, kPackMark);
    out += static_cast<char>(backend_);
    PutBlockOf(out, ids_, put_block);
    PutBlockOf(out, Steps(id_at_), put_block);
    PutBlockOf(out, text_, put_block);
    PutBlockOf(out, Steps(text_at_), put_block);
    PutBlockOf(out, dir_text_, put_block);
    PutBlockOf(out, Steps(dir_at_), put_block);
    for (const auto* v : {&dir_, &type_, &folder_, &device_}) PutBlockOf(out, *v, put_block);
    for (const Values* values : {&types_, &folders_, &devices_}) {
        std::vector<std::string_view> by_number(values->numbers.size());
        for (const auto& [text, number] : values->numbers) by_number[number] = text;
        PutCount(out, by_number.size());
        for (std::string_view text : by_number) PutText(out, text);
    }
}

std::optional<SearchRows> SearchRows::Unpack(std::string_view& in, Backend backend,
                                             const TakeBlock& take_block) {
    std::uint32_t mark = 0;
    if (!TakeCount(in, mark) || mark != kPackMark || !Have(in, 1) || in.front() != static_cast<char>(backend))
        return std::nullopt;
    in.remove_prefix(1);
    SearchRows rows(backend);
    if (!TakeBlockOf(in, rows.ids_, take_block) || !TakeBlockOf(in, rows.id_at_, take_block) ||
        !TakeBlockOf(in, rows.text_, take_block) || !TakeBlockOf(in, rows.text_at_, take_block) ||
        !TakeBlockOf(in, rows.dir_text_, take_block) || !TakeBlockOf(in, rows.dir_at_, take_block))
        return std::nullopt;
    for (auto* v : {&rows.dir_, &rows.type_, &rows.folder_, &rows.device_})
        if (!TakeBlockOf(in, *v, take_block)) return std::nullopt;
    for (auto* at : {&rows.id_at_, &rows.text_at_, &rows.dir_at_}) AddUpSteps(*at);
    for (Values* values : {&rows.types_, &rows.folders_, &rows.devices_}) {
        std::uint32_t count = 0;
        if (!TakeCount(in, count) || in.size() / sizeof(std::uint32_t) < count) return std::nullopt;
        values->numbers.reserve(count);
        std::string_view text;
        for (std::uint32_t number = 0; number < count; ++number) {
            if (!TakeText(in, text) || !values->numbers.emplace(std::string(text), number).second)
                return std::nullopt;
            values->text_bytes += text.size();
        }
    }
    // Every offset and number within what it points into, so no search reads
    // past a buffer; each row's name is ended by its only NUL.
    const std::size_t n = rows.id_at_.empty() ? 0 : rows.id_at_.size() - 1;
    const std::size_t dirs = rows.dir_at_.empty() ? 0 : rows.dir_at_.size() - 1;
    if (!Offsets(rows.id_at_, n, rows.ids_.size(), 0) || !Offsets(rows.text_at_, n, rows.text_.size(), 1) ||
        !Offsets(rows.dir_at_, dirs, rows.dir_text_.size(), 0))
        return std::nullopt;
    for (std::size_t row = 0; row < n; ++row) {
        if (rows.text_.find('\0', rows.text_at_[row]) != rows.text_at_[row + 1] - 1) return std::nullopt;
    }
    if (rows.dir_.size() != n || !std::all_of(rows.dir_.begin(), rows.dir_.end(),
                                              [&](std::uint32_t d) { return (d & ~kApart) < dirs; }))
        return std::nullopt;
    const auto numbered = [n](const LargeVector<std::uint32_t>& v, const Values& values, bool none_ok) {
        return v.size() == n && std::all_of(v.begin(), v.end(), [&](std::uint32_t x) {
                   return x < values.numbers.size() || (none_ok && x == kNone);
               });
    };
    if (!numbered(rows.type_, rows.types_, false) || !numbered(rows.folder_, rows.folders_, true) ||
        !numbered(rows.device_, rows.devices_, false))
        return std::nullopt;
    return rows;
}

bool RowOrder::IsOrderOf(const std::vector<std::uint32_t>& order, const SearchRows& rows) {
    if (order.size() != rows.size()) return false;
    std::vector<bool> seen(rows.size(), false);
    for (const std::uint32_t row : order) {
        if (row >= rows.size() || seen[row]) return false;
        seen[row] = true;
    }
    return true;
}

std::size_t SearchRows::bytes() const {
    std::size_t sum = LargeBytes(ids_.capacity() + 1) + LargeBytes(text_.capacity() + 1);
    sum += LargeBytes(dir_text_.capacity() + 1);
    for (const auto* v : {&id_at_, &text_at_, &dir_, &dir_at_, &type_, &folder_, &device_})
        sum += LargeBytes(v->capacity() * sizeof(std::uint32_t));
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

std::string_view SearchRows::name(std::uint32_t row) const {
    return std::string_view(text_).substr(text_at_[row], text_at_[row + 1] - text_at_[row] - 1);
}

std::string_view SearchRows::dir(std::uint32_t number) const {
    return std::string_view(dir_text_).substr(dir_at_[number], dir_at_[number + 1] - dir_at_[number]);
}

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
        row = static_cast<std::uint32_t>(std::upper_bound(text_at_.begin() + row, text_at_.end(), at) -
                                         text_at_.begin() - 1);
        named.push_back(row);
        from = text_at_[row + 1];
    }
    const auto keep = [&](std::uint32_t r, bool sure) {
        if (Wanted(r, want_type, want_folder, want_device) && (sure || RowMatches(r, *pattern, scratch)))
            found.push_back(r);
    };
    if (!any_dir) {
        for (const std::uint32_t r : named) keep(r, pattern->plain());
        return found;
    }
    auto next_named = named.begin();
    for (std::uint32_t r = 0; r < rows; ++r) {
        const bool by_name = next_named != named.end() && *next_named == r;
        if (by_name) ++next_named;
        const std::uint32_t d = dir_[r];
        const std::uint8_t state = dir_state[d & ~kApart];
        if (by_name || state == kHoldsRun) {
            keep(r, pattern->plain());
        } else if (state == kRunMayGoOn && !(d & kApart)) {
            keep(r, false);
        }
    }
    return found;
}

}  // namespace larkhome::server::database
