#pragma once
// The catalogue: the `resources` rows each desktop reports, replaced whole by
// a sync and read by the phone's listing routes. Blocking (call on the
// blocking pool); thread-safe; failures throw database::Error with the
// database's own text.
#include "database/revision_cache.h"
#include "database/search_cache.h"
#include "models/models.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace larkhome::server::database {

class Database;
class Lease;
class LikePattern;

// One listing request. Empty texts do not narrow.
struct CatalogueQuery {
    std::string type;
    std::string folder;  // exact, case-sensitive
    // Already lower-cased by the caller; matched with LIKE against the
    // lower-cased name or path, so "%" and "_" act as wildcards. Answered
    // from the account's kept copy (SearchRows) with the same rows, order and
    // total; while there is none, by the database, and the copy is made in
    // the background for the searches after. A sync makes the copies of its
    // account before it commits, so the first search after it finds them.
    std::string keyword;
    std::string device_id;
    std::int64_t page = 1;
    std::int64_t page_size = 100;
    // One of the listing's fixed ORDER BY texts (never outside input).
    std::string order_by = "created_at DESC, id";
    // Text of whole rows a page holds at most (0 = no limit); the rows past it
    // come back as ids only, to be read a few at a time (FindOwnRows).
    std::size_t row_bytes = 0;
};

struct CataloguePage {
    std::vector<models::Resource> items;
    // The page's further rows, in page order, past the query's row_bytes.
    std::vector<std::string> rest_ids;
    long long total = 0;  // matching rows over all pages; 0 when counting failed
};

struct FolderSummary {
    std::string folder, type, device_id;  // device_id: the greatest among the group's rows
    long long count = 0, total_size = 0;
};

// Rows to skip for a page: (page - 1) * page_size, 0 below page 1, and the
// largest offset (an empty page) where the product would overflow.
std::int64_t PageOffset(std::int64_t page, std::int64_t page_size);

class CatalogueStore {
public:
    // Accounts queued for their copies to be made again; past this many the
    // queue becomes "every account with a kept copy".
    static constexpr std::size_t kMaxQueuedAccounts = 1024;
    // SQLite tells no other connection of a commit: while copies are kept the
    // stored revision is read this often instead.
    static constexpr std::chrono::milliseconds kSqliteWatch{250};
    // A copy to make again waits this long after the change was heard, and
    // then up to kScanWait while searches the database answers are running:
    // a search right after the change has the CPU to itself, as before.
    static constexpr std::chrono::milliseconds kRefreshGrace{50};
    static constexpr std::chrono::milliseconds kScanWait{2000};

    explicit CatalogueStore(Database& db);
    ~CatalogueStore();
    CatalogueStore(const CatalogueStore&) = delete;
    CatalogueStore& operator=(const CatalogueStore&) = delete;

    // Replaces every row of this desktop with `rows` (ids, user and device
    // already set) in one transaction; a row whose id exists elsewhere is
    // overwritten (all but id and created_at) and moves to this desktop; of
    // two rows with one id the later wins. On failure nothing changes. The
    // account's search copies in the orders it uses are made inside the
    // transaction (some 0.1-0.2 s for 100k rows per order), so none is
    // ever missing after a sync.
    // The strings of `rows` may be moved from.
    void Replace(std::uint64_t user_id, const std::string& device_id, std::vector<models::Resource>& rows);
    CataloguePage List(std::uint64_t user_id, const CatalogueQuery& query);
    // The caller's own row with this id.
    std::optional<models::Resource> FindOwn(std::uint64_t user_id, const std::string& id);
    // The caller's own rows with these ids, in the order given; ids that no
    // longer exist are left out.
    std::vector<models::Resource> FindOwnRows(std::uint64_t user_id, const std::vector<std::string>& ids);
    // Groups of (folder, type) with their count, size and device, largest first;
    // `type` "" = every kind.
    std::vector<FolderSummary> Folders(std::uint64_t user_id, const std::string& type);
    // Off: the database answers every keyword search and deep page itself (for comparing both).
    void UseMemorySearch(bool on) { memory_search_.store(on, std::memory_order_relaxed); }
    // True while the account's keyword searches in this order are answered
    // from a current kept copy (or known to need the database) without reading one.
    bool SearchCopyKept(std::uint64_t user_id, const std::string& order_by);
    // A write this handle did not make (another relay process's, or one by
    // hand) changed the account's catalogue (0: any account's): the copies
    // this handle keeps of it are made again on the store's own thread, one
    // account at a time, so a search soon after finds them current. Searches
    // meanwhile are answered as without a copy. Never blocks (one short
    // lock); the database's listener calls it.
    void CatalogueChanged(std::uint64_t user_id);
    // Stops that thread (joined); also done by the destructor.
    void StopRefreshing();
    // Copies made again by that thread so far, and accounts waiting for it
    // (for tests and benchmarks).
    std::uint64_t background_copies() const { return background_copies_.load(std::memory_order_acquire); }
    std::size_t refresh_queued();
    // Times copies were taken from another relay process's sync (for tests and benchmarks).
    std::uint64_t shared_copies() const { return shared_copies_.load(std::memory_order_acquire); }
    // Keyword pages answered from a kept copy so far (for tests and benchmarks).
    std::uint64_t copy_answers() const { return copy_answers_.load(std::memory_order_relaxed); }
    // Keyword pages in an order with no current copy, answered from another order's copy.
    std::uint64_t other_order_answers() const { return other_order_answers_.load(std::memory_order_relaxed); }

private:
    // A page from the account's kept copy in the query's order: a keyword
    // search, a deep page of the plain listing (which the database would
    // reach only by stepping over every row before it), or a filtered page in
    // an order the filter's index does not hold. nullopt when the
    // database has to answer (a keyword or catalogue the memory search does
    // not read exactly, no current copy, or rows that changed under it).
    // `make_copy` is set when the caller, which then asks the database, is
    // to have the copy made after that (MakeSearchRowsSoon).
    std::optional<CataloguePage> PageInMemory(std::uint64_t user_id, const CatalogueQuery& query,
                                              bool& make_copy);
    // The page of `rows` matching `query` (`pattern` nullptr: no keyword), its
    // rows read on `lease`; nullopt when one is gone.
    std::optional<CataloguePage> PageFromCopy(Lease& lease, const SearchRows& rows, std::uint64_t user_id,
                                              const LikePattern* pattern, const CatalogueQuery& query);
    // A keyword page in an order with no current copy, from the account's
    // current copy in another order: its matches (a few thousand at most)
    // put in the asked order by the database. nullopt: the database answers.
    std::optional<CataloguePage> PageInOtherOrder(Lease& lease, std::uint64_t user_id,
                                                  const LikePattern& pattern, const CatalogueQuery& query,
                                                  std::uint64_t revision);
    // One page (`limit` from `offset`) of these ids of the account, in `order_by`.
    std::optional<std::vector<std::string>> OrderMatches(Lease& lease, std::uint64_t user_id,
                                                         const std::vector<std::string_view>& ids,
                                                         const std::string& order_by, std::int64_t limit,
                                                         std::int64_t offset);
    // The page of these ids (in page order) with `total`, the rows past
    // `row_bytes` as ids; nullopt when one is gone.
    std::optional<CataloguePage> PageOfIDs(Lease& lease, std::uint64_t user_id,
                                           const std::vector<std::string_view>& ids, long long total,
                                           std::size_t row_bytes);
    // Makes the copy for `key` on the database's background pool, unless it
    // is being made already; it is kept under the stored revision of the
    // snapshot its rows come from, so a write committed since leaves it unused.
    void MakeSearchRowsSoon(std::uint64_t user_id, const std::string& order_by, const std::string& key);
    // Counts, in the background, what the first requests after a sync ask for
    // (the whole catalogue's total, this desktop's, the folder summary), so
    // they find them kept.
    void KeepSummariesSoon(std::uint64_t user_id, const std::string& device_id);
    // The copy, and in `revision` the stored revision of the same snapshot.
    SearchCache::Rows LoadSearchRows(std::uint64_t user_id, const std::string& order_by,
                                     std::uint64_t& revision);
    // The copy as `lease`'s transaction (one must be open) sees the catalogue;
    // nullptr when it would not fit or not be read exactly.
    SearchCache::Rows ReadSearchRows(Lease& lease, std::uint64_t user_id, const std::string& order_by);
    // The copy in `order_by` made from `rows` (the same catalogue in another
    // order, read in the same transaction) and the ids in that order, which
    // the database reads faster than the texts again.
    // `positions` (when given) gets each row's position in `rows`, in
    // `order_by` (left empty when the copy had to be read whole).
    SearchCache::Rows ReorderSearchRows(Lease& lease, const SearchRows& rows, std::uint64_t user_id,
                                        const std::string& order_by,
                                        std::vector<std::uint32_t>* positions = nullptr);
    // The copies in each of `orders` as `lease`'s transaction sees the
    // catalogue: the first read whole, the others made from it (ReorderSearchRows);
    // all nullptr when the first would not fit or not be read exactly.
    // `positions` (when given) gets, per order, each row's position in the
    // first copy (empty for the first, and for one read whole).
    std::vector<SearchCache::Rows> ReadSearchCopies(
        Lease& lease, std::uint64_t user_id, const std::vector<std::string>& orders,
        std::vector<std::vector<std::uint32_t>>* positions = nullptr);
    // The listing orders this account's copies were asked for lately (the
    // default order always): a sync makes these before it commits.
    void UseOrder(std::uint64_t user_id, const std::string& order_by);
    std::vector<std::string> OrdersInUse(std::uint64_t user_id);
    // The account's rows with these ids, each at its id's position; an id that
    // is gone (or another account's) leaves its place empty.
    std::vector<std::optional<models::Resource>> FetchByID(Lease& lease, std::uint64_t user_id,
                                                           const std::vector<std::string_view>& ids);
    // The copies a sync makes in its own transaction: kept once it has
    // committed, under the revision its commit leaves; `shared_orders` are
    // those also left in the database for other relay processes.
    struct SyncCopies {
        std::vector<std::pair<std::string, SearchCache::Rows>> copies;
        std::uint64_t at = 0;
        std::vector<std::string> shared_orders;
    };
    SyncCopies ReadSyncCopies(Lease& lease, std::uint64_t user_id);
    void KeepSyncCopies(std::uint64_t user_id, const std::string& device_id, SyncCopies made);
    // Whether a copy in each of `orders` is kept at `revision`.
    bool CopiesHeld(std::uint64_t user_id, const std::vector<std::string>& orders,
                    std::uint64_t revision) const;
    // Keeps the copies in `orders` another relay process's sync left in the
    // database at `revision`, when there are; true once all are kept. A
    // failed read is logged and gives false: the rows are read as before.
    // PostgreSQL, no `revision`: at the one the account holds now, read by
    // the same statement and given in `*current` (nullopt when unknown).
    bool TakeSharedCopies(Lease& lease, std::uint64_t user_id, std::optional<std::uint64_t> revision,
                          const std::vector<std::string>& orders,
                          std::optional<std::uint64_t>* current = nullptr);
    // The refreshing thread (started on first need): makes again the copies of
    // the queued accounts, or of every account with one; on SQLite it also
    // reads the stored revision every kSqliteWatch while copies are kept.
    void RefreshLoop();
    void RefreshAccounts(bool all, const std::unordered_set<std::uint64_t>& queued);
    // Makes again, in one snapshot, those of the account's copies in `orders`
    // that are not current and not being made.
    void RefreshAccount(std::uint64_t user_id, const std::vector<std::string>& orders);
    // The waits before a making (kRefreshGrace, kScanWait); false when stopping.
    bool WaitForScans();
    // A copy was kept: on SQLite the refreshing thread starts watching.
    void CopiesKept();
    void StartRefresherLocked();
    // A sync keeping its own copies of the account runs between these: a change
    // heard meanwhile (its own commit, perhaps) waits for it to end.
    void BeginSync(std::uint64_t user_id);
    void EndSync(std::uint64_t user_id);
    // Whether PostgreSQL's LOWER of plain ASCII names and paths may be C's
    // (asked once); false on SQLite.
    bool AsciiLower(Lease& lease);

    Database& db_;
    // Counting every matching row for every page is the listing's largest cost:
    // totals and folder summaries are kept until the catalogue changes.
    RevisionCache<long long> totals_;
    RevisionCache<std::vector<FolderSummary>> folders_;
    // A LIKE scan reads and compares every row of the account for every page:
    // the texts it compares are kept, one contiguous buffer per account and order.
    SearchCache search_;
    std::atomic<bool> memory_search_{true};
    std::mutex orders_mu_;
    std::unordered_map<std::uint64_t, unsigned> orders_in_use_;  // account -> bit per order
    std::atomic<std::uint64_t> copy_answers_{0};
    std::atomic<std::uint64_t> other_order_answers_{0};
    std::atomic<int> sync_builds_{0};
    std::atomic<int> ascii_lower_{-1};  // unknown until the first keyword search the database answers

    std::mutex refresh_mu_;
    std::condition_variable refresh_cv_;
    std::unordered_set<std::uint64_t> refresh_queue_;  // at most kMaxQueuedAccounts
    bool refresh_all_ = false;
    bool refresh_stop_ = false;
    bool copies_kept_ = false;                        // SQLite: a copy was kept since the thread last looked
    std::unordered_multiset<std::uint64_t> syncing_;  // accounts of syncs keeping their own copies
    std::unordered_set<std::uint64_t> deferred_;      // changed during such a sync
    std::thread refresher_;
    std::atomic<std::uint64_t> background_copies_{0};
    std::atomic<std::uint64_t> shared_copies_{0};
    // The orders the copies in the database held when last read or written here, per account.
    struct SharedSeen {
        std::uint64_t revision = 0;
        std::vector<std::string> orders;
    };
    // The account's record (a bounded set: all are forgotten when full), under shared_mu_.
    SharedSeen& SharedSeenLocked(std::uint64_t user_id);
    std::mutex shared_mu_;
    std::condition_variable shared_cv_;                          // a take ended or kept a copy
    bool taking_ = false;                                        // under shared_mu_
    std::unordered_map<std::uint64_t, SharedSeen> shared_seen_;  // under shared_mu_
    std::atomic<int> database_scans_{0};            // searches with no current copy being answered
    std::chrono::steady_clock::duration making_{};  // of the refreshing thread's pass (its own)
};

}  // namespace larkhome::server::database
