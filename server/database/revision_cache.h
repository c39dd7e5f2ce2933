#pragma once
// Results worth keeping between requests (a listing's total, a folder
// summary), valid while the catalogue's revision is unchanged. The revision
// is the one the database holds, raised by every committed change of the
// catalogue whichever process made it, and read by each request.
// Thread-safe; bounded (cleared whole when full).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace larkhome::server::database {

template <class V>
class RevisionCache {
public:
    explicit RevisionCache(std::size_t capacity) : capacity_(capacity) {}

    // The value kept under `key` for `revision`.
    std::optional<V> Find(const std::string& key, std::uint64_t revision) const {
        std::lock_guard lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.revision != revision) return std::nullopt;
        return it->second.value;
    }

    // Keeps `value`, computed from what the database held at `revision` (read
    // before the computation started, so a write during it makes the entry stale).
    void Put(const std::string& key, std::uint64_t revision, V value) {
        std::lock_guard lock(mu_);
        if (entries_.size() >= capacity_ && !entries_.count(key)) entries_.clear();
        entries_[key] = Entry{revision, std::move(value)};
    }

private:
    struct Entry {
        std::uint64_t revision;
        V value;
    };
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace larkhome::server::database
