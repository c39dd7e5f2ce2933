#pragma once
// The SearchRows of recently searched accounts, valid while the account's
// revision (the one the database holds, raised by every committed change of
// its catalogue, whoever wrote it) is unchanged.
// Thread-safe; bounded by the bytes the kept rows hold: the least recently
// used go first.
#include "database/search_rows.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace larkhome::server::database {

class SearchCache {
public:
    using Clock = std::chrono::steady_clock;
    // A kept entry: rows to search, or nullptr when the database has to answer.
    using Rows = std::shared_ptr<const SearchRows>;

    explicit SearchCache(std::size_t max_bytes, std::size_t max_builds = 2)
        : max_bytes_(max_bytes), max_builds_(max_builds) {}
    std::size_t max_bytes() const { return max_bytes_; }

    // What is kept for `key` at `revision`. A copy of an older revision is dropped.
    std::optional<Rows> Find(const std::string& key, std::uint64_t revision);
    // Whether an entry is kept for `key` at `revision`, touching nothing.
    bool Holds(const std::string& key, std::uint64_t revision) const;
    // Keeps `rows`, read from what the database held at `revision` (taken
    // before the reading started, so a write during it leaves the entry stale),
    // unless a copy of a later revision is kept already.
    void Put(const std::string& key, std::uint64_t revision, Rows rows);
    void Drop(const std::string& key);
    std::size_t bytes() const;

    // Claims the making of `key`'s rows: false while it is being made already,
    // or while `max_builds` others are (each may hold up to max_bytes until it
    // is kept or dropped). A true answer is paired with one EndBuild.
    bool StartBuild(const std::string& key);
    void EndBuild(const std::string& key);
    // Put and EndBuild in one step: a search in between would find neither the
    // copy nor a making to wait for, and start none.
    void FinishBuild(const std::string& key, std::uint64_t revision, Rows rows);

private:
    struct Entry {
        std::uint64_t revision;
        Clock::time_point used;
        Rows rows;
        std::size_t bytes;
    };
    void EraseLocked(std::unordered_map<std::string, Entry>::iterator it);
    void PutLocked(const std::string& key, std::uint64_t revision, Rows rows);

    std::size_t max_bytes_;
    std::size_t max_builds_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_set<std::string> building_;
    std::size_t bytes_ = 0;
};

}  // namespace larkhome::server::database
