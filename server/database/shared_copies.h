#pragma once
// The keyword search copies a sync made, kept in the database beside the rows
// they were read from (table search_copies: the account, the revision the
// sync's commit left, the copies as bytes). Another relay process sharing
// the database, whose own copies went stale with that sync, takes them from
// there instead of reading every row again: a few megabytes in one read
// against a scan of the account per order. Used inside server/database only.
#include "database/lease.h"
#include "database/search_cache.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkhome::server::database {

// One account's copies as bytes: the first in full (its buffers compressed),
// the others as each row's position in the first. `copies[i]` is in
// `orders[i]`; copies[0] is not null (null others are left out).
// `positions[i]`, when given and not empty, holds those positions already.
std::string PackCopies(const std::vector<std::string>& orders, const std::vector<SearchCache::Rows>& copies,
                       const std::vector<std::vector<std::uint32_t>>& positions = {});

// Called with each copy as soon as it is whole, on the thread that unpacks,
// while the rest of the bytes may still be on their way.
using CopyReady = std::function<void(const std::string& order, const SearchCache::Rows& rows)>;

// The copies in the `wanted` orders held by bytes PackCopies wrote for
// `backend` (the first copy's order is given whenever any is), and in
// `held` every order the bytes hold; empty when the bytes are of another
// format or damaged. A copy given to `ready` is whole and checked even when
// bytes after it turn out damaged.
std::vector<std::pair<std::string, SearchCache::Rows>> UnpackCopies(std::string_view bytes, Backend backend,
                                                                    const std::vector<std::string>& wanted,
                                                                    std::vector<std::string>* held = nullptr,
                                                                    const CopyReady& ready = {});

// Keeps `bytes` as the account's copies at `revision`, in the caller's
// write transaction.
void WriteSharedCopies(Lease& lease, std::uint64_t user_id, std::uint64_t revision, std::string_view bytes);
// Forgets the account's copies (its rows changed without new ones).
void DropSharedCopies(soci::session& sql, std::uint64_t user_id);

// Calls use(bytes) with the account's copies when they were made at
// `revision`; false (and no call) when none were. On PostgreSQL `use` runs on
// a thread of its own while the bytes still arrive: it must read them through
// packed's Takes (which wait for them), as UnpackCopies does. What it throws
// is thrown here.
bool ReadSharedCopies(Lease& lease, std::uint64_t user_id, std::uint64_t revision,
                      const std::function<void(std::string_view)>& use);

// PostgreSQL: the revision the account's kept results are checked against
// now (nullopt when its row is missing) and, read by the same statement, the
// copies made at it unless it is one of `skip`: use(bytes) is called with
// them and their revision as by ReadSharedCopies, and `found` tells whether
// it was.
struct CurrentCopies {
    std::optional<std::uint64_t> revision;
    bool found = false;
};
CurrentCopies ReadCurrentSharedCopies(
    Lease& lease, std::uint64_t user_id, const std::vector<std::uint64_t>& skip,
    const std::function<void(std::uint64_t revision, std::string_view)>& use);

}  // namespace larkhome::server::database
