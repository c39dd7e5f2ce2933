#include "database/search_rows.h"

#include <algorithm>
#include <cstring>

namespace larkhome::server::database {

std::uint32_t SearchRows::Values::Number(std::string_view value) {
    if (last_number != kNone && value == last) return last_number;
    auto it = numbers.find(value);
    if (it == numbers.end())
        it = numbers.emplace(std::string(value), static_cast<std::uint32_t>(numbers.size())).first;
    last = value;
    last_number = it->second;
    return last_number;
}

std::uint32_t SearchRows::Values::Find(const std::string& value) const {
    auto it = numbers.find(value);
    return it == numbers.end() ? kNone : it->second;
}

std::size_t SearchRows::Values::bytes() const {
    std::size_t sum = numbers.bucket_count() * sizeof(void*);
    for (const auto& [text, number] : numbers) sum += text.capacity() + 64;
    return sum;
}

void SearchRows::Add(std::string_view id, std::string_view name, std::string_view path, std::string_view type,
                     std::optional<std::string_view> folder, std::string_view device_id) {
    ids_ += id;
    id_at_.push_back(static_cast<std::uint32_t>(ids_.size()));
    const bool name_ok = AppendText(name), path_ok = AppendText(path);
    if (!name_ok || !path_ok) searchable_ = false;
    text_at_.push_back(static_cast<std::uint32_t>(text_.size()));
    type_.push_back(types_.Number(type));
    folder_.push_back(folder ? folders_.Number(*folder) : kNone);
    device_.push_back(devices_.Number(device_id));
}

bool SearchRows::AppendText(std::string_view text) {
    const std::size_t at = text_.size();
    text_.append(text);
    text_ += '\0';
    // One pass folds SQLite's letters and sees whether the text is plain
    // ASCII without NUL, which needs no further check (most names are).
    char* p = text_.data() + at;
    char* const end = p + text.size();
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
    return plain || SearchableText(std::string_view(text_).substr(at, text.size()), backend_);
}

SearchRows SearchRows::Reordered(const std::vector<std::uint32_t>& order) const {
    SearchRows out(backend_);
    out.searchable_ = searchable_;
    out.types_ = types_;
    out.folders_ = folders_;
    out.devices_ = devices_;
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

std::size_t SearchRows::bytes() const {
    return ids_.capacity() + text_.capacity() +
           sizeof(std::uint32_t) * (id_at_.capacity() + text_at_.capacity() + type_.capacity() +
                                    folder_.capacity() + device_.capacity()) +
           types_.bytes() + folders_.bytes() + devices_.bytes();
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

bool SearchRows::TextMatches(std::uint32_t row, const LikePattern& pattern) const {
    const std::string_view both =
        std::string_view(text_).substr(text_at_[row], text_at_[row + 1] - text_at_[row] - 1);
    const std::size_t cut = both.find('\0');
    return pattern.Matches(both.substr(0, cut)) || pattern.Matches(both.substr(cut + 1));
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
    const std::string& needle = pattern->longest_literal();
    if (needle.empty()) {
        for (std::uint32_t row = 0; row < rows; ++row) {
            if (Wanted(row, want_type, want_folder, want_device) && TextMatches(row, *pattern))
                found.push_back(row);
        }
        return found;
    }
    // Only rows holding the longest plain run can match: the buffer is
    // scanned for it once, and the row around each hit is checked.
    const char* base = text_.data();
    std::size_t from = 0;
    std::uint32_t row = 0;
    while (from < text_.size()) {
        const void* hit = ::memmem(base + from, text_.size() - from, needle.data(), needle.size());
        if (!hit) break;
        const auto at = static_cast<std::uint32_t>(static_cast<const char*>(hit) - base);
        row = static_cast<std::uint32_t>(std::upper_bound(text_at_.begin() + row, text_at_.end(), at) -
                                         text_at_.begin() - 1);
        if (Wanted(row, want_type, want_folder, want_device) &&
            (pattern->plain() || TextMatches(row, *pattern)))
            found.push_back(row);
        from = text_at_[row + 1];
    }
    return found;
}

}  // namespace larkhome::server::database
