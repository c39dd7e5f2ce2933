#pragma once
// Results worth keeping between requests (a listing's total, a folder
// summary), valid while the catalogue's revision is unchanged. The revision
// rises after every write of this process; a change made by another process
// sharing the database is seen once an entry is older than `max_age`.
// Thread-safe; bounded (cleared whole when full).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace larkhome::server::database {

template <class V>
class RevisionCache {
public:
    using Clock = std::chrono::steady_clock;
    explicit RevisionCache(std::size_t capacity, Clock::duration max_age) : capacity_(capacity), max_age_(max_age) {}

    // The value kept under `key` for `revision`, when still fresh.
    std::optional<V> Find(const std::string& key, std::uint64_t revision) const {
        std::lock_guard lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.revision != revision || Clock::now() - it->second.at > max_age_)
            return std::nullopt;
        return it->second.value;
    }

    // Keeps `value`, computed from what the database held at `revision` (read
    // before the computation started, so a write during it makes the entry stale).
    void Put(const std::string& key, std::uint64_t revision, V value) {
        std::lock_guard lock(mu_);
        if (entries_.size() >= capacity_ && !entries_.count(key)) entries_.clear();
        entries_[key] = Entry{revision, Clock::now(), std::move(value)};
    }

private:
    struct Entry {
        std::uint64_t revision;
        Clock::time_point at;
        V value;
    };
    std::size_t capacity_;
    Clock::duration max_age_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace larkhome::server::database
