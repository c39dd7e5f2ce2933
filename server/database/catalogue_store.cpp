#include "database/catalogue_store.h"

#include "database/catalogue_rows.h"
#include "database/lease.h"
#include "database/rows.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace larkhome::server::database {
namespace {

// A catalogue this large changes the planner's picture: refresh its statistics.
constexpr std::size_t kAnalyzeAfterRows = 5000;

// The positions of `rows` to store: of several rows with one id only the last.
std::vector<std::size_t> LastOfEachID(const std::vector<models::Resource>& rows) {
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) last[rows[i].ID] = i;
    std::vector<std::size_t> keep;
    keep.reserve(last.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (last[rows[i].ID] == i) keep.push_back(i);
    }
    return keep;
}

// Which filters a listing statement carries; its SQL text follows from them.
struct Filters {
    bool type = false, folder = false, keyword = false, device = false;
};

std::string WhereClause(const Filters& f, Backend backend) {
    std::string where = " WHERE user_id = :uid";
    if (f.type) where += " AND type = :type";
    if (f.folder) where += " AND folder = :folder";
    // SQLite's LOWER folds ASCII letters only and its LIKE already ignores
    // their case, so there the plain columns match exactly the same rows,
    // without lower-casing every name and path first.
    if (f.keyword)
        where += backend == Backend::kSQLite ? " AND (name LIKE :kw1 OR path LIKE :kw2)"
                                             : " AND (LOWER(name) LIKE :kw1 OR LOWER(path) LIKE :kw2)";
    if (f.device) where += " AND device_id = :device";
    return where;
}

// The filter values of a listing, shared by its page and count statements.
struct FilterValues {
    long long user_id = 0;
    std::string type, folder, pattern, device;
    void Exchange(soci::statement& st, const Filters& f) {
        st.exchange(soci::use(user_id, "uid"));
        if (f.type) st.exchange(soci::use(type, "type"));
        if (f.folder) st.exchange(soci::use(folder, "folder"));
        if (f.keyword) {
            st.exchange(soci::use(pattern, "kw1"));
            st.exchange(soci::use(pattern, "kw2"));
        }
        if (f.device) st.exchange(soci::use(device, "device"));
    }
    void Set(std::uint64_t user, const CatalogueQuery& q) {
        user_id = static_cast<long long>(user);
        type = q.type;
        folder = q.folder;
        pattern = "%" + q.keyword + "%";
        device = q.device_id;
    }
};

struct PageStatement : CachedStatement {
    FilterValues values;
    long long limit = 0, offset = 0;
    ResourceRow row;
    PageStatement(soci::session& sql, const std::string& text, const Filters& f) : CachedStatement(sql) {
        values.Exchange(st, f);
        st.exchange(soci::use(limit, "lim"));
        st.exchange(soci::use(offset, "off"));
        row.Exchange(st);
        Prepare(text);
    }
};

struct CountStatement : CachedStatement {
    FilterValues values;
    long long count = 0;
    CountStatement(soci::session& sql, const std::string& text, const Filters& f) : CachedStatement(sql) {
        values.Exchange(st, f);
        st.exchange(soci::into(count));
        Prepare(text);
    }
};

struct OwnResource : CachedStatement {
    std::string id;
    long long user_id = 0;
    ResourceRow row;
    OwnResource(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        st.exchange(soci::use(id, "id"));
        st.exchange(soci::use(user_id, "uid"));
        row.Exchange(st);
        Prepare(text);
    }
};

const std::string kOwnResource =
    std::string("SELECT ") + kResourceColumns + " FROM resources WHERE id = :id AND user_id = :uid LIMIT 1";

struct FolderGroups : CachedStatement {
    long long user_id = 0;
    std::string type;
    std::string folder, kind, device;
    long long count = 0, total_size = 0;
    soci::indicator ind[5] = {};
    FolderGroups(soci::session& sql, const std::string& text, bool by_type) : CachedStatement(sql) {
        st.exchange(soci::use(user_id, "uid"));
        if (by_type) st.exchange(soci::use(type, "type"));
        st.exchange(soci::into(folder, ind[0]));
        st.exchange(soci::into(kind, ind[1]));
        st.exchange(soci::into(count, ind[2]));
        st.exchange(soci::into(total_size, ind[3]));
        st.exchange(soci::into(device, ind[4]));
        Prepare(text);
    }
    [[nodiscard]] FolderSummary Take() const {
        FolderSummary s;
        if (ind[0] == soci::i_ok) s.folder = folder;
        if (ind[1] == soci::i_ok) s.type = kind;
        if (ind[2] == soci::i_ok) s.count = count;
        if (ind[3] == soci::i_ok) s.total_size = total_size;
        if (ind[4] == soci::i_ok) s.device_id = device;
        return s;
    }
};

std::string FolderGroupsText(bool by_type) {
    return std::string(
               "SELECT folder, type, COUNT(*), COALESCE(SUM(size), 0), MAX(device_id) FROM resources "
               "WHERE user_id = :uid") +
           (by_type ? " AND type = :type" : "") +
           " GROUP BY folder, type ORDER BY COUNT(*) DESC, folder, type";
}

}  // namespace

CatalogueStore::CatalogueStore(Database& db) : db_(db), totals_(4096), folders_(1024), copies_(db) {}

void CatalogueStore::Replace(std::uint64_t user_id, const std::string& device_id,
                             std::vector<models::Resource>& rows) {
    const std::vector<std::size_t> keep = LastOfEachID(rows);
    std::size_t text_bytes = 0;  // counted before the write may move the texts out
    for (std::size_t i : keep) text_bytes += rows[i].ID.size() + rows[i].Name.size() + rows[i].Path.size();
    struct SyncBuild {
        KeptCopies& copies;
        bool on;
        ~SyncBuild() {
            if (on) copies.EndSyncCopies();
        }
    } const sync_build{copies_, copies_.StartSyncCopies(text_bytes)};
    KeptCopies::SyncCopies made;
    Run(db_, [&](Lease& lease) {
        const bool lite = lease.backend() == Backend::kSQLite;
        const std::string now = models::Timestamp::Now().ToStorage();
        // A large replace touches every index of the table: with SQLite's small
        // default page cache most of the transaction would go to spilling pages.
        const bool big_cache = lite && keep.size() >= kAnalyzeAfterRows;
        if (big_cache) lease.sql() << "PRAGMA cache_size=-65536";
        struct CacheBack {
            Lease& lease;
            bool on;
            ~CacheBack() {
                if (!on) return;
                try {
                    lease.sql() << "PRAGMA cache_size=-2000";  // the default, memory given back
                } catch (...) {}
            }
        } cache_back{lease, big_cache};
        WriteTransaction tr(lease);
        // Stamped on this account alone unless the list names another one.
        const bool foreign =
            std::any_of(keep.begin(), keep.end(), [&](std::size_t i) { return rows[i].UserID != user_id; });
        RaiseCatalogueRevision(lease.sql(), foreign ? 0 : user_id);
        const bool moved = lite ? WriteRowsInPlace(lease, user_id, device_id, rows, keep, now)
                                : WriteRowsByCopy(lease, user_id, device_id, rows, keep, now);
        // A row another desktop held, maybe another account's, was overwritten.
        if (moved && !foreign) RaiseCatalogueRevision(lease.sql(), 0);
        if (sync_build.on) made = copies_.ReadForSync(lease, user_id);
        tr.Commit();
    });
    const std::uint64_t at = made.at;
    if (const SearchCache::Rows first = copies_.Keep(std::move(made)))
        KeepSyncTotals(user_id, device_id, *first, at);
    if (keep.size() >= kAnalyzeAfterRows) db_.AnalyzeCatalogueSoon();  // with a vacuum on PostgreSQL
    KeepSummariesSoon(user_id, device_id);
}

void CatalogueStore::KeepSyncTotals(std::uint64_t user_id, const std::string& device_id,
                                    const SearchRows& all, std::uint64_t at) {
    // Counted in the copy rather than by the database: the whole catalogue's,
    // this desktop's and each type's.
    const std::string none;
    totals_.Put(CacheKey(user_id, {&none, &none, &none, &none}), at, static_cast<long long>(all.size()));
    totals_.Put(CacheKey(user_id, {&none, &none, &none, &device_id}), at,
                static_cast<long long>(all.Find(nullptr, "", "", device_id).size()));
    for (const std::string& type : all.types()) {
        if (type.empty()) continue;  // "" filters nothing: that total is the whole catalogue's
        totals_.Put(CacheKey(user_id, {&type, &none, &none, &none}), at,
                    static_cast<long long>(all.Find(nullptr, type, "", "").size()));
    }
}

CataloguePage CatalogueStore::List(std::uint64_t user_id, const CatalogueQuery& query) {
    // The order is SQL text: only the listing's own fixed texts get into a statement.
    if (std::find(std::begin(kOrders), std::end(kOrders), query.order_by) == std::end(kOrders))
        throw Error("unsupported order: " + query.order_by);
    bool make_copy = false;
    if (copies_.on() && KeptCopies::Serves(query)) {
        if (auto page = copies_.Page(user_id, query, make_copy)) return std::move(*page);
    }
    // The copy is made once the database has answered: made beside the
    // scan, it would take half of the CPU the scan has (both read every row
    // of the account), for a copy ready one scan sooner.
    struct MakeCopyAfter {
        KeptCopies& copies;
        bool on;
        std::uint64_t user_id;
        const std::string& order_by;
        ~MakeCopyAfter() {
            if (!on) return;
            try {
                copies.MakeSoon(user_id, order_by);
            } catch (...) {}  // not queued: a later search tries again
        }
    } const make_copy_after{copies_, make_copy, user_id, query.order_by};
    return Run(db_, [&](Lease& lease) { return ListFromDatabase(lease, user_id, query); });
}

CataloguePage CatalogueStore::ListFromDatabase(Lease& lease, std::uint64_t user_id,
                                               const CatalogueQuery& query) {
    const Filters f{!query.type.empty(), !query.folder.empty(), !query.keyword.empty(),
                    !query.device_id.empty()};
    // Read before the rows: a write committed meanwhile leaves the kept total stale, never wrong.
    const std::optional<std::uint64_t> revision = ReadRevision(lease, user_id);
    const std::string where = WhereClause(f, lease.backend());
    CataloguePage page;
    auto& q =
        lease.Prepared<PageStatement>(std::string("SELECT ") + kResourceColumns + " FROM resources" + where +
                                          " ORDER BY " + query.order_by + " LIMIT :lim OFFSET :off",
                                      f);
    q.values.Set(user_id, query);
    q.limit = query.page_size;
    q.offset = PageOffset(query.page, query.page_size);
    std::size_t held = 0;
    if (q.Execute()) {
        do {
            if (query.row_bytes > 0 && held >= query.row_bytes) {
                page.rest_ids.push_back(q.row.Take().ID);
                continue;
            }
            page.items.push_back(q.row.Take());
            held += TextBytes(page.items.back());
        } while (q.Fetch());
    }
    q.Release();
    const std::string total_key =
        CacheKey(user_id, {&query.type, &query.folder, &query.keyword, &query.device_id});
    // A short page that is not past the end tells the total by itself.
    const auto got = static_cast<long long>(page.items.size()) + static_cast<long long>(page.rest_ids.size());
    if (got < query.page_size && (got > 0 || q.offset == 0)) {
        page.total = q.offset + got;
    } else if (auto kept = revision ? totals_.Find(total_key, *revision) : std::nullopt) {
        page.total = *kept;
        return page;
    } else if (!CountTotal(lease, user_id, query, page)) {
        return page;  // a failing count gives 0, kept for no one
    }
    if (revision) totals_.Put(total_key, *revision, page.total);
    return page;
}

bool CatalogueStore::CountTotal(Lease& lease, std::uint64_t user_id, const CatalogueQuery& query,
                                CataloguePage& page) {
    const Filters f{!query.type.empty(), !query.folder.empty(), !query.keyword.empty(),
                    !query.device_id.empty()};
    const std::string where = WhereClause(f, lease.backend());
    const auto count_with = [&](const std::string& from) {
        auto& count = lease.Prepared<CountStatement>("SELECT COUNT(*) FROM " + from + where, f);
        count.values.Set(user_id, query);
        count.count = 0;
        count.Execute();
        count.Release();
        page.total = count.count;
    };
    // A keyword or filter count reads every row of the account from the
    // table. SQLite would walk the size index, visiting the table's pages in
    // no order (each read again once its small page cache is full); the index
    // by creation time holds the rows about in the table's own order, which
    // takes a quarter less time at 100k rows.
    const bool by_creation =
        lease.backend() == Backend::kSQLite && (f.keyword || f.type || f.folder || f.device);
    try {
        count_with(by_creation ? "resources INDEXED BY idx_resources_user_created_id" : "resources");
        return true;
    } catch (const std::exception&) {
        lease.ForgetPrepared();
        page.total = 0;
    }
    if (!by_creation) return false;
    try {
        count_with("resources");  // the index is gone: the planner's own way
        return true;
    } catch (const std::exception&) {
        lease.ForgetPrepared();
        return false;
    }
}

std::vector<models::Resource> CatalogueStore::FindOwnRows(std::uint64_t user_id,
                                                          const std::vector<std::string>& ids) {
    const std::vector<std::string_view> views(ids.begin(), ids.end());
    return Run(db_, [&](Lease& lease) {
        std::vector<models::Resource> rows;
        rows.reserve(ids.size());
        for (auto& row : FetchByID(lease, user_id, views))
            if (row) rows.push_back(std::move(*row));
        return rows;
    });
}

bool CatalogueStore::SearchCopyKept(std::uint64_t user_id, const std::string& order_by) {
    return Run(db_, [&](Lease& lease) { return copies_.Kept(lease, user_id, order_by); });
}

void CatalogueStore::KeepSummariesSoon(std::uint64_t user_id, const std::string& device_id) {
    auto count = [this, user_id, device_id](Database& db) {
        if (db.closing()) return;
        try {
            // The totals, counted by the database unless kept already.
            CatalogueQuery all;
            all.page_size = 1;
            CatalogueQuery own = all;
            own.device_id = device_id;
            Run(db, [&](Lease& lease) {
                (void)ListFromDatabase(lease, user_id, all);
                (void)ListFromDatabase(lease, user_id, own);
            });
            (void)Folders(user_id, "");
        } catch (const std::exception& e) {
            spdlog::warn("⚠️ 同步后预先统计资源失败: {}", e.what());  // the requests count for themselves
        } catch (...) {}
    };
    try {
        db_.InBackground(std::move(count));
    } catch (...) {}
}

std::optional<models::Resource> CatalogueStore::FindOwn(std::uint64_t user_id, const std::string& id) {
    return Run(db_, [&](Lease& lease) -> std::optional<models::Resource> {
        auto& q = lease.Prepared<OwnResource>(kOwnResource);
        q.id = id;
        q.user_id = static_cast<long long>(user_id);
        const bool found = q.Execute();
        q.Release();
        if (!found) return std::nullopt;
        return q.row.Take();
    });
}

std::vector<FolderSummary> CatalogueStore::Folders(std::uint64_t user_id, const std::string& type) {
    const bool by_type = !type.empty();
    const std::string key = CacheKey(user_id, {&type});
    return Run(db_, [&](Lease& lease) {
        // Read before the groups: a write committed meanwhile leaves the kept summary stale, never wrong.
        const std::optional<std::uint64_t> revision = ReadRevision(lease, user_id);
        if (revision) {
            if (auto kept = folders_.Find(key, *revision)) return std::move(*kept);
        }
        std::vector<FolderSummary> found;
        auto& q = lease.Prepared<FolderGroups>(FolderGroupsText(by_type), by_type);
        q.user_id = static_cast<long long>(user_id);
        q.type = type;
        if (q.Execute()) {
            do {
                found.push_back(q.Take());
            } while (q.Fetch());
        }
        q.Release();
        if (revision) folders_.Put(key, *revision, found);
        return found;
    });
}

}  // namespace larkhome::server::database
