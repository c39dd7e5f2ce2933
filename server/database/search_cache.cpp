#include "database/search_cache.h"

namespace larkhome::server::database {

std::optional<SearchCache::Rows> SearchCache::Find(const std::string& key, std::uint64_t revision) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const auto now = Clock::now();
    if (it->second.revision != revision) {
        // A stale copy's memory goes now, not when the next search of this
        // account comes; a newer one (kept by a sync that committed after
        // this request read the revision) stays for the requests after it.
        if (it->second.revision < revision) EraseLocked(it);
        return std::nullopt;
    }
    it->second.used = now;
    return it->second.rows;
}

bool SearchCache::Holds(const std::string& key, std::uint64_t revision) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.revision == revision;
}

void SearchCache::Put(const std::string& key, std::uint64_t revision, Rows rows) {
    std::lock_guard lock(mu_);
    PutLocked(key, revision, std::move(rows));
}

void SearchCache::FinishBuild(const std::string& key, std::uint64_t revision, Rows rows) {
    std::lock_guard lock(mu_);
    PutLocked(key, revision, std::move(rows));
    building_.erase(key);
}

void SearchCache::PutLocked(const std::string& key, std::uint64_t revision, Rows rows) {
    const std::size_t size = (rows ? rows->bytes() : 0) + key.size() + 128;
    if (auto it = entries_.find(key); it != entries_.end()) {
        // The revision only grows: a copy made from an older catalogue (a
        // making that started before a sync kept its own) never replaces a newer one.
        if (it->second.revision > revision) return;
        EraseLocked(it);
    }
    if (size > max_bytes_) return;
    while (bytes_ + size > max_bytes_ && !entries_.empty()) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.used < oldest->second.used) oldest = it;
        }
        EraseLocked(oldest);
    }
    const auto now = Clock::now();
    entries_.emplace(key, Entry{revision, now, std::move(rows), size});
    bytes_ += size;
}

void SearchCache::Drop(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) EraseLocked(it);
}

std::size_t SearchCache::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

bool SearchCache::StartBuild(const std::string& key) {
    std::lock_guard lock(mu_);
    if (building_.size() >= max_builds_ || building_.count(key)) return false;
    building_.insert(key);
    return true;
}

void SearchCache::EndBuild(const std::string& key) {
    std::lock_guard lock(mu_);
    building_.erase(key);
}

void SearchCache::EraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
    bytes_ -= it->second.bytes;
    entries_.erase(it);
}

}  // namespace larkhome::server::database
