#pragma once
// The account's catalogue kept in memory per listing order (SearchRows, in
// a SearchCache under the account's stored revision), and the pages answered
// from it: keyword searches (the database would compare every row), deep
// pages of the plain listing (it would step over every row before them) and
// filtered pages (no index holds a filter's rows: each would cost every
// re-sync, which writes every row, more than the copy costs a page).
// A copy is made in three ways: by a sync inside its own transaction, in the
// orders the account uses (so the first search after it finds them); by the
// first search that finds none, after the database answered it; and never
// again by itself: a write the relay did not make moves the revision, and
// the database answers until a search makes the copy again.
// Thread-safe; bounded by the bytes the copies hold.
#include "database/catalogue_page.h"
#include "database/search_cache.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace larkhome::server::database {

class Database;
class LikePattern;

class KeptCopies {
public:
    explicit KeptCopies(Database& db);

    // Off: the database answers every keyword search and deep page itself (for comparing both).
    void UseMemorySearch(bool on) { on_.store(on, std::memory_order_relaxed); }
    bool on() const { return on_.load(std::memory_order_relaxed); }

    // Whether the database would read rows it then skips or sorts for this page.
    static bool Serves(const CatalogueQuery& query);
    // The page from the account's current copy in the query's order (or, for
    // a keyword with few matches, in another order); nullopt when the
    // database has to answer. `make_copy` is set when the caller, which then
    // asks the database, is to call MakeSoon after that.
    std::optional<CataloguePage> Page(std::uint64_t user_id, const CatalogueQuery& query, bool& make_copy);
    // Makes the copy in `order_by` on the database's background pool, unless
    // it is being made already; kept under the stored revision of the
    // snapshot its rows come from, so a write committed since leaves it unused.
    void MakeSoon(std::uint64_t user_id, const std::string& order_by);
    // Whether the account's copy in this order is current.
    bool Kept(Lease& lease, std::uint64_t user_id, const std::string& order_by);

    // The copies a sync makes in its own transaction, kept once it has
    // committed under the revision its commit leaves (`at`). The first in
    // the default order, or none.
    struct SyncCopies {
        std::vector<std::pair<std::string, SearchCache::Rows>> copies;
        std::uint64_t at = 0;
    };
    // Whether a sync of rows holding `text_bytes` makes copies: not too large,
    // and at most kSyncBuilds at a time (true is paired with EndSyncCopies).
    bool StartSyncCopies(std::size_t text_bytes);
    void EndSyncCopies() { sync_builds_.fetch_sub(1); }
    SyncCopies ReadForSync(Lease& lease, std::uint64_t user_id);
    // Keeps them; gives the first (nullptr when none was made).
    SearchCache::Rows Keep(SyncCopies made);

    std::uint64_t copy_answers() const { return copy_answers_.load(std::memory_order_relaxed); }
    std::uint64_t other_order_answers() const { return other_order_answers_.load(std::memory_order_relaxed); }

private:
    std::optional<CataloguePage> PageFromCopy(Lease& lease, const SearchRows& rows, std::uint64_t user_id,
                                              const LikePattern* pattern, const CatalogueQuery& query);
    // A keyword page in an order with no current copy, from the account's
    // current copy in another order: its matches (a few thousand at most)
    // put in the asked order by the database.
    std::optional<CataloguePage> PageInOtherOrder(Lease& lease, std::uint64_t user_id,
                                                  const LikePattern& pattern, const CatalogueQuery& query,
                                                  std::uint64_t revision);
    // One page (`limit` from `offset`) of these ids of the account, in `order_by`.
    std::optional<std::vector<std::string>> OrderMatches(Lease& lease, std::uint64_t user_id,
                                                         const std::vector<std::string_view>& ids,
                                                         const std::string& order_by, std::int64_t limit,
                                                         std::int64_t offset);
    // The copy as `lease`'s transaction (one must be open) sees the catalogue;
    // nullptr when it would not fit or not be read exactly.
    SearchCache::Rows Read(Lease& lease, std::uint64_t user_id, const std::string& order_by);
    // The copy in `order_by` made from `rows` (the same catalogue in another
    // order, read in the same transaction) and the ids in that order, which
    // the database reads faster than the texts again.
    SearchCache::Rows Reorder(Lease& lease, const SearchRows& rows, std::uint64_t user_id,
                              const std::string& order_by);
    // The copies in each of `orders`: the first read whole, the others made
    // from it; all nullptr when the first would not fit or not be read exactly.
    std::vector<SearchCache::Rows> ReadOrders(Lease& lease, std::uint64_t user_id,
                                              const std::vector<std::string>& orders);
    // The same on PostgreSQL in one round trip.
    std::vector<SearchCache::Rows> ReadOrdersPostgres(Lease& lease, std::uint64_t user_id,
                                                      const std::vector<std::string>& orders);
    // The listing orders this account's copies were asked for lately (the
    // default order always): a sync makes these before it commits.
    void UseOrder(std::uint64_t user_id, const std::string& order_by);
    std::vector<std::string> OrdersInUse(std::uint64_t user_id);
    // Whether a copy being read may grow by another row.
    bool Fits(const SearchRows& rows) const;

    Database& db_;
    SearchCache search_;
    std::atomic<bool> on_{true};
    std::mutex orders_mu_;
    std::unordered_map<std::uint64_t, unsigned> orders_in_use_;  // account -> bit per order
    std::atomic<int> sync_builds_{0};
    std::atomic<std::uint64_t> copy_answers_{0};
    std::atomic<std::uint64_t> other_order_answers_{0};
};

}  // namespace larkhome::server::database
