#pragma once
// The catalogue: the `resources` rows each desktop reports, replaced whole by
// a sync and read by the phone's listing routes. Blocking (call on the
// blocking pool); thread-safe; failures throw database::Error with the
// database's own text.
#include "database/catalogue_page.h"
#include "database/kept_copies.h"
#include "database/revision_cache.h"
#include "models/models.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkhome::server::database {

class Database;
class Lease;

class CatalogueStore {
public:
    explicit CatalogueStore(Database& db);
    CatalogueStore(const CatalogueStore&) = delete;
    CatalogueStore& operator=(const CatalogueStore&) = delete;

    // Replaces every row of this desktop with `rows` (ids, user and device
    // already set) in one transaction; a row whose id exists elsewhere is
    // overwritten (all but id and created_at) and moves to this desktop; of
    // two rows with one id the later wins. On failure nothing changes. The
    // account's copies in the orders it uses are made inside the transaction
    // (some 0.1-0.2 s for 100k rows per order), so the first search after a
    // sync finds them. The strings of `rows` may be moved from.
    void Replace(std::uint64_t user_id, const std::string& device_id, std::vector<models::Resource>& rows);
    // One page and the total. Keyword searches, deep pages and filtered pages
    // are answered from the account's kept copy when it is current (same
    // rows, order and total), else by the database.
    CataloguePage List(std::uint64_t user_id, const CatalogueQuery& query);
    // The caller's own row with this id.
    std::optional<models::Resource> FindOwn(std::uint64_t user_id, const std::string& id);
    // The caller's own rows with these ids, in the order given; ids that no
    // longer exist are left out.
    std::vector<models::Resource> FindOwnRows(std::uint64_t user_id, const std::vector<std::string>& ids);
    // Groups of (folder, type) with their count, size and device, largest
    // first, then by folder and type; `type` "" = every kind.
    std::vector<FolderSummary> Folders(std::uint64_t user_id, const std::string& type);

    // Off: the database answers every keyword search and deep page itself (for comparing both).
    void UseMemorySearch(bool on) { copies_.UseMemorySearch(on); }
    // Whether the account's copy in this order is current (for tests and benchmarks).
    bool SearchCopyKept(std::uint64_t user_id, const std::string& order_by);
    // Pages answered from a kept copy so far, and keyword pages in an order
    // with no current copy answered from another order's (for tests and benchmarks).
    std::uint64_t copy_answers() const { return copies_.copy_answers(); }
    std::uint64_t other_order_answers() const { return copies_.other_order_answers(); }

private:
    // The page as the database reads it, and its total (kept, or counted).
    CataloguePage ListFromDatabase(Lease& lease, std::uint64_t user_id, const CatalogueQuery& query);
    // Counts the query's rows into page.total; false when the count failed (0).
    bool CountTotal(Lease& lease, std::uint64_t user_id, const CatalogueQuery& query, CataloguePage& page);
    // The totals the first pages after a sync ask for, counted in its first copy.
    void KeepSyncTotals(std::uint64_t user_id, const std::string& device_id, const SearchRows& all,
                        std::uint64_t at);
    // Counts, in the background, what the first requests after a sync ask for
    // (the whole catalogue's total, this desktop's, the folder summary), so
    // they find them kept.
    void KeepSummariesSoon(std::uint64_t user_id, const std::string& device_id);

    Database& db_;
    // Counting every matching row for every page is the listing's largest cost:
    // totals and folder summaries are kept until the account's catalogue changes.
    RevisionCache<long long> totals_;
    RevisionCache<std::vector<FolderSummary>> folders_;
    KeptCopies copies_;
};

}  // namespace larkhome::server::database
