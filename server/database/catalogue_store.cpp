#include "database/catalogue_store.h"

#include "database/catalogue_rows.h"
#include "database/lease.h"
#include "database/native.h"
#include "database/rows.h"
#include "database/shared_copies.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <new>
#include <utility>

#include <initializer_list>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace larkhome::server::database {
namespace {

// The listing's orders (fixed SQL texts); the first is the one when none is asked for.
constexpr const char* kOrders[] = {"created_at DESC, id", "LOWER(name), id", "size DESC, id"};

// A plain listing page this far in is read from the account's kept copy when
// there is a current one: the database would step over every row before it
// (on PostgreSQL some 1 ms per 1,000 rows, each read from the table).
constexpr std::int64_t kCopyPageOffset = 2000;

// Whether the database would read rows it then skips or sorts for this page:
// a keyword (every row compared), a deep page, or a filter in an order its
// index does not hold (SQLite's filters' indexes end with created_at; on
// PostgreSQL, which keeps no index per filter, newest first walks the
// (user_id, created_at) index or the folder summary's).
bool CopyServesBetter(const CatalogueQuery& q) {
    const bool filtered = !q.type.empty() || !q.folder.empty() || !q.device_id.empty();
    return !q.keyword.empty() || PageOffset(q.page, q.page_size) >= kCopyPageOffset ||
           (filtered && q.order_by != kOrders[0]);
}

// A catalogue this large changes the planner's picture: refresh its statistics.
constexpr std::size_t kAnalyzeAfterRows = 5000;

// What a row's texts hold (paths and names come from the desktop and may be long).
std::size_t TextBytes(const models::Resource& r) {
    return r.ID.size() + r.DeviceID.size() + r.Name.size() + r.Folder.size() + r.Path.size() +
           r.MimeType.size() + r.Thumbnail.size();
}
// The texts kept for keyword searches, over all accounts, and for one copy:
// about 120 bytes a row, so some 270,000 rows of ordinary names in one copy; a
// larger catalogue (or one of huge names a desktop made up) is searched by the
// database, and the relay's memory stays bounded whatever desktops send.
constexpr std::size_t kSearchBytes = std::size_t{96} << 20;
constexpr std::size_t kSearchCopyBytes = std::size_t{32} << 20;
// Syncs making their account's copies at one time (each up to three copies).
constexpr int kSyncBuilds = 2;
// Accounts whose copies in the database this process remembers reading (or writing).
constexpr std::size_t kMaxSharedSeen = 4096;
// A search in an order with no current copy of its own is answered from a
// current copy in another order when it matches at most this many rows: the
// database orders those by id (some 2-4 ms for 1,000 rows) instead of
// comparing every row of the account.
constexpr std::size_t kOrderedMatches = 4096;
// Rows of one page fetched by id in one statement: its number of ids is the
// next of these at or above the page's, so few statement texts exist.
constexpr std::size_t kFetchSizes[] = {8, 32, 128, 512};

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

// A text as the keyword search compares it on PostgreSQL: LOWER() by the
// database's rules, which for plain ASCII (the byte and character counts
// agree) are C's when CheckAsciiLower said so. C's LOWER is a byte loop; the
// database's turns every character into a wide one and back, two thirds of a
// scan of 100k rows with no kept copy (a fifth less with C's for ASCII).
std::string LoweredText(const char* column, bool ascii_lower) {
    const std::string c = column;
    if (!ascii_lower) return "LOWER(" + c + ")";
    return "(CASE WHEN octet_length(" + c + ") = char_length(" + c + ") THEN LOWER(" + c +
           " COLLATE \"C\") ELSE LOWER(" + c + ") END)";
}

std::string WhereClause(const Filters& f, Backend backend, bool ascii_lower) {
    std::string where = " WHERE user_id = :uid";
    if (f.type) where += " AND type = :type";
    if (f.folder) where += " AND folder = :folder";
    // SQLite's LOWER folds ASCII letters only and its LIKE already ignores
    // their case, so there the plain columns match exactly the same rows,
    // without lower-casing every name and path first.
    if (f.keyword)
        where += backend == Backend::kSQLite
                     ? " AND (name LIKE :kw1 OR path LIKE :kw2)"
                     : " AND (" + LoweredText("name", ascii_lower) + " LIKE :kw1 OR " +
                           LoweredText("path", ascii_lower) + " LIKE :kw2)";
    if (f.device) where += " AND device_id = :device";
    return where;
}

// Whether PostgreSQL's LOWER of plain ASCII text in `resources`' names and
// paths is C's: a UTF-8 database whose collation folds every ASCII character
// as C does (not so in a Turkish one, say), and columns that keep it.
bool CheckAsciiLower(soci::session& sql) {
    long long same = 0;
    sql << "SELECT CASE WHEN current_setting('server_encoding') = 'UTF8' "
           "AND (SELECT lower(s) = lower(s COLLATE \"C\") FROM "
           "(SELECT string_agg(chr(i), '' ORDER BY i) AS s FROM generate_series(1, 127) i) a) "
           "AND (SELECT COUNT(*) FROM pg_attribute WHERE attrelid = 'resources'::regclass "
           "AND attname IN ('name', 'path') AND attcollation = 100) = 2 THEN 1 ELSE 0 END",
        soci::into(same);
    return same == 1;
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
           (by_type ? " AND type = :type" : "") + " GROUP BY folder, type ORDER BY COUNT(*) DESC, folder, type";
}

// The key of kept results: the account and each value with its length in
// front, so no two different sets of values share a key.
std::string CacheKey(std::uint64_t user_id, std::initializer_list<const std::string*> values) {
    std::string key = std::to_string(user_id);
    for (const std::string* v : values) {
        key += ':' + std::to_string(v->size()) + ':';
        key += *v;
    }
    return key;
}

// The revision the account's kept results are checked against (see
// CreateCatalogueRevision in db.cpp); nullopt when its row is missing.
struct StoredRevision : CachedStatement {
    long long user_id = 0, n = 0;
    StoredRevision(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        st.exchange(soci::use(user_id, "uid"));
        st.exchange(soci::into(n));
        Prepare(text);
    }
};

std::optional<std::uint64_t> ReadRevision(Lease& lease, std::uint64_t user_id) {
    static const std::string text = AccountRevisionQuery(":uid");
    auto& q = lease.Prepared<StoredRevision>(text);
    q.user_id = static_cast<long long>(user_id);
    const bool found = q.Execute();
    q.Release();
    if (!found) return std::nullopt;
    return static_cast<std::uint64_t>(q.n);
}

// The rows of one account in one listing order, as the keyword search compares them.
struct SearchSource : CachedStatement {
    long long user_id = 0;
    std::string id, name, path, type, folder, device;
    soci::indicator ind[6] = {};
    SearchSource(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        st.exchange(soci::use(user_id, "uid"));
        st.exchange(soci::into(id, ind[0]));
        st.exchange(soci::into(name, ind[1]));
        st.exchange(soci::into(path, ind[2]));
        st.exchange(soci::into(type, ind[3]));
        st.exchange(soci::into(folder, ind[4]));
        st.exchange(soci::into(device, ind[5]));
        Prepare(text);
    }
};

std::string SearchSourceText(Backend backend, const std::string& order_by) {
    // PostgreSQL's LOWER folds by the database's own rules: the texts are taken lowered from it.
    const char* texts = backend == Backend::kSQLite ? "name, path" : "LOWER(name), LOWER(path)";
    return std::string("SELECT id, ") + texts +
           ", type, folder, device_id FROM resources WHERE user_id = :uid " + "ORDER BY " + order_by;
}

// The ids of one account's rows in one listing order.
struct OrderedIDs : CachedStatement {
    long long user_id = 0;
    std::string id;
    OrderedIDs(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        st.exchange(soci::use(user_id, "uid"));
        st.exchange(soci::into(id));
        Prepare(text);
    }
};

// Calls add(id, name, path, type, folder, device) for each row until it returns false
// (then false). Through soci: PostgreSQL sends the whole result at once anyway.
template <class Add>
bool ReadSearchSource(Lease& lease, const std::string& text, std::uint64_t user_id, Add&& add) {
    auto& q = lease.Prepared<SearchSource>(text);
    q.user_id = static_cast<long long>(user_id);
    bool all = true;
    if (q.Execute()) {
        do {
            const auto value = [&](int i, const std::string& v) {
                return q.ind[i] == soci::i_ok ? std::string_view(v) : std::string_view();
            };
            std::optional<std::string_view> folder;
            if (q.ind[4] == soci::i_ok) folder = q.folder;
            all = add(value(0, q.id), value(1, q.name), value(2, q.path), value(3, q.type), folder,
                      value(5, q.device));
        } while (all && q.Fetch());
    }
    q.Release();
    return all;
}

// The same straight from SQLite: binding six texts per row through soci cost
// more than SQLite's own reading of the rows.
template <class Add>
bool ReadSearchSourceSQLite(soci::session& sql, const std::string& text, std::uint64_t user_id, Add&& add) {
    using namespace sqlite_api;
    const LiteStatement statement(sql, text.c_str());
    sqlite3* conn = statement.conn;
    sqlite3_stmt* st = statement.st;
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(user_id));
    // Every call takes the connection's mutex: a column's type is asked only
    // when its text is missing (NULL, or no memory for it).
    const auto column = [&](int i) -> std::optional<std::string_view> {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        if (!p) {
            if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
            return std::string_view();
        }
        return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    };
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const auto id = column(0), name = column(1), path = column(2), type = column(3), device = column(5);
        if (!add(id.value_or(""), name.value_or(""), path.value_or(""), type.value_or(""), column(4),
                 device.value_or("")))
            return false;
    }
    if (rc != SQLITE_DONE) throw Error(sqlite3_errmsg(conn));
    return true;
}

// The ids among a text of ids, in a listing order, one page of them.
struct IDsInOrder : CachedStatement {
    long long user_id = 0, limit = 0, offset = 0;
    std::string ids, id;
    IDsInOrder(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        st.exchange(soci::use(user_id, "uid"));
        st.exchange(soci::use(ids, "ids"));
        st.exchange(soci::use(limit, "lim"));
        st.exchange(soci::use(offset, "off"));
        st.exchange(soci::into(id));
        Prepare(text);
    }
};

// A page's rows by id, bound by position (no name lookups); unused ids repeat the first.
struct RowsByID : CachedStatement {
    long long user_id = 0;
    std::vector<std::string> ids;
    ResourceRow row;
    RowsByID(soci::session& sql, const std::string& text, std::size_t count)
        : CachedStatement(sql), ids(count) {
        st.exchange(soci::use(user_id));
        for (std::string& id : ids) st.exchange(soci::use(id));
        row.Exchange(st);
        Prepare(text);
    }
};

std::string RowsByIDText(std::size_t count) {
    // "+user_id" keeps the planner on the id's own index: without fresh
    // statistics (right after a large sync) SQLite would read every row of
    // the account through an index that leads with user_id.
    std::string text =
        std::string("SELECT ") + kResourceColumns + " FROM resources WHERE +user_id = :u AND id IN (";
    for (std::size_t i = 0; i < count; ++i) text += (i ? ", :i" : ":i") + std::to_string(i);
    return text + ")";
}

// One more in `count` while it lives (when `on`).
class CountWhile {
public:
    CountWhile(std::atomic<int>& count, bool on) : count_(count), on_(on) {
        if (on_) count_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~CountWhile() {
        if (on_) count_.fetch_sub(1, std::memory_order_acq_rel);
    }
    CountWhile(const CountWhile&) = delete;
    CountWhile& operator=(const CountWhile&) = delete;

private:
    std::atomic<int>& count_;
    bool on_;
};

}  // namespace

std::int64_t PageOffset(std::int64_t page, std::int64_t page_size) {
    if (page <= 1 || page_size <= 0) return 0;
    if (page - 1 > std::numeric_limits<std::int64_t>::max() / page_size)
        return std::numeric_limits<std::int64_t>::max();
    return (page - 1) * page_size;
}

CatalogueStore::CatalogueStore(Database& db)
    : db_(db), totals_(4096), folders_(1024), search_(kSearchBytes) {}

CatalogueStore::~CatalogueStore() { StopRefreshing(); }

void CatalogueStore::Replace(std::uint64_t user_id, const std::string& device_id,
                             std::vector<models::Resource>& rows) {
    const std::vector<std::size_t> keep = LastOfEachID(rows);
    std::size_t text_bytes = 0;  // counted before the write may move the texts out
    for (std::size_t i : keep) text_bytes += rows[i].ID.size() + rows[i].Name.size() + rows[i].Path.size();
    const bool want_copies = memory_search_.load(std::memory_order_relaxed) && text_bytes < kSearchCopyBytes;
    // Copies made inside syncs are bounded like those made in the background:
    // a few syncs at a time make theirs, the others leave them to the first search.
    struct SyncBuild {
        std::atomic<int>& count;
        bool on;
        SyncBuild(std::atomic<int>& c, bool want) : count(c), on(want && c.fetch_add(1) < kSyncBuilds) {
            if (want && !on) count.fetch_sub(1);
        }
        ~SyncBuild() {
            if (on) count.fetch_sub(1);
        }
    } sync_build(sync_builds_, want_copies);
    const bool make_copies = sync_build.on;
    // The change this sync commits is heard back from the database; its
    // copies need no second making.
    struct Syncing {
        CatalogueStore& store;
        std::uint64_t user_id;
        bool on;
        Syncing(CatalogueStore& s, std::uint64_t u, bool want) : store(s), user_id(u), on(want) {
            if (on) store.BeginSync(user_id);
        }
        ~Syncing() {
            if (on) store.EndSync(user_id);
        }
    } syncing(*this, user_id, make_copies);
    SyncCopies made;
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
        if (make_copies) made = ReadSyncCopies(lease, user_id);
        // Copies left by an earlier sync no longer hold the rows.
        if (made.shared_orders.empty()) DropSharedCopies(lease.sql(), user_id);
        tr.Commit();
    });
    KeepSyncCopies(user_id, device_id, std::move(made));
    if (keep.size() >= kAnalyzeAfterRows) db_.AnalyzeCatalogueSoon();  // with a vacuum on PostgreSQL
    KeepSummariesSoon(user_id, device_id);
}

CatalogueStore::SyncCopies CatalogueStore::ReadSyncCopies(Lease& lease, std::uint64_t user_id) {
    SyncCopies made;
    // Read from this transaction's own rows. Until it commits, the copies
    // kept now stay current; once it has, these are.
    const std::vector<std::string> orders = OrdersInUse(user_id);
    std::vector<std::vector<std::uint32_t>> positions;
    std::vector<SearchCache::Rows> read = ReadSearchCopies(lease, user_id, orders, &positions);
    // The revision this commit leaves: the transaction raised it first and
    // holds it, so no other writer moves it until the commit.
    const auto n = ReadRevision(lease, user_id);
    if (!n) return made;
    if (read[0]) {
        // Other relay processes sharing the database take them from there
        // instead of reading every row again.
        WriteSharedCopies(lease, user_id, *n, PackCopies(orders, read, positions));
        for (std::size_t i = 0; i < orders.size(); ++i)
            if (read[i]) made.shared_orders.push_back(orders[i]);
    }
    made.at = *n;
    for (std::size_t i = 0; i < orders.size(); ++i)
        made.copies.emplace_back(CacheKey(user_id, {&orders[i]}), std::move(read[i]));
    return made;
}

void CatalogueStore::KeepSyncCopies(std::uint64_t user_id, const std::string& device_id, SyncCopies made) {
    if (!made.copies.empty() && made.copies.front().second) {
        // The totals the first pages after a sync ask for, counted in the copy
        // rather than by the database: the whole catalogue's, this desktop's
        // and each type's.
        const SearchRows& all = *made.copies.front().second;
        const std::string none;
        totals_.Put(CacheKey(user_id, {&none, &none, &none, &none}), made.at,
                    static_cast<long long>(all.size()));
        totals_.Put(CacheKey(user_id, {&none, &none, &none, &device_id}), made.at,
                    static_cast<long long>(all.Find(nullptr, "", "", device_id).size()));
        for (const std::string& type : all.types()) {
            if (type.empty()) continue;  // "" filters nothing: that total is the whole catalogue's
            totals_.Put(CacheKey(user_id, {&type, &none, &none, &none}), made.at,
                        static_cast<long long>(all.Find(nullptr, type, "", "").size()));
        }
    }
    for (auto& [key, copy] : made.copies) search_.Put(key, made.at, std::move(copy));
    if (!made.shared_orders.empty()) {
        // They hold no order this process has not kept: never read back here.
        std::lock_guard lock(shared_mu_);
        SharedSeenLocked(user_id) = {made.at, std::move(made.shared_orders)};
    }
    if (!made.copies.empty()) CopiesKept();
}

CataloguePage CatalogueStore::List(std::uint64_t user_id, const CatalogueQuery& query) {
    // The order is SQL text: only the listing's own fixed texts get into a statement.
    if (std::find(std::begin(kOrders), std::end(kOrders), query.order_by) == std::end(kOrders))
        throw Error("unsupported order: " + query.order_by);
    bool make_copy = false;
    if (memory_search_.load(std::memory_order_relaxed) && CopyServesBetter(query)) {
        if (auto page = PageInMemory(user_id, query, make_copy)) return std::move(*page);
    }
    // The copy is made once the database has answered: made beside the
    // scan, it would take half of the CPU the scan has (both read every row
    // of the account), for a copy ready one scan sooner.
    struct MakeCopyAfter {
        CatalogueStore& store;
        bool on;
        std::uint64_t user_id;
        const std::string& order_by;
        ~MakeCopyAfter() {
            if (!on) return;
            try {
                store.MakeSearchRowsSoon(user_id, order_by, CacheKey(user_id, {&order_by}));
            } catch (...) {}  // not queued: a later search tries again
        }
    } make_copy_after{*this, make_copy, user_id, query.order_by};
    // A copy made again after a change waits for this scan (WaitForScans).
    const CountWhile scanning(database_scans_, make_copy);
    const Filters f{!query.type.empty(), !query.folder.empty(), !query.keyword.empty(),
                    !query.device_id.empty()};
    const std::string total_key =
        CacheKey(user_id, {&query.type, &query.folder, &query.keyword, &query.device_id});
    return Run(db_, [&](Lease& lease) {
        // Read before the rows: a write committed meanwhile leaves the kept total stale, never wrong.
        const std::optional<std::uint64_t> revision = ReadRevision(lease, user_id);
        const std::string where = WhereClause(f, lease.backend(), f.keyword && AsciiLower(lease));
        CataloguePage page;
        auto& q = lease.Prepared<PageStatement>(std::string("SELECT ") + kResourceColumns +
                                                    " FROM resources" + where + " ORDER BY " +
                                                    query.order_by + " LIMIT :lim OFFSET :off",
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
        // A short page that is not past the end tells the total by itself.
        const auto got =
            static_cast<long long>(page.items.size()) + static_cast<long long>(page.rest_ids.size());
        if (got < query.page_size && (got > 0 || q.offset == 0)) {
            page.total = q.offset + got;
            if (revision) totals_.Put(total_key, *revision, page.total);
            return page;
        }
        if (auto kept = revision ? totals_.Find(total_key, *revision) : std::nullopt) {
            page.total = *kept;
            return page;
        }
        const auto count_with = [&](const std::string& from) {
            auto& count = lease.Prepared<CountStatement>("SELECT COUNT(*) FROM " + from + where, f);
            count.values.Set(user_id, query);
            count.count = 0;
            count.Execute();
            count.Release();
            page.total = count.count;
            if (revision) totals_.Put(total_key, *revision, page.total);
        };
        // A keyword count reads every row of the account from the table. SQLite
        // would walk the size index, visiting the table's pages in no order
        // (each read again once its small page cache is full); the index by
        // creation time holds the rows about in the table's own order, which
        // takes a quarter less time at 100k rows. Filtered counts keep their
        // filter's index, which reads fewer rows.
        const bool by_creation =
            lease.backend() == Backend::kSQLite && f.keyword && !f.type && !f.folder && !f.device;
        try {
            count_with(by_creation ? "resources INDEXED BY idx_resources_user_created_id" : "resources");
        } catch (const std::exception&) {
            lease.ForgetPrepared();
            page.total = 0;  // a failing count gives 0
            if (by_creation) {
                try {
                    count_with("resources");  // the index is gone: the planner's own way
                } catch (const std::exception&) {
                    lease.ForgetPrepared();
                }
            }
        }
        return page;
    });
}

bool CatalogueStore::AsciiLower(Lease& lease) {
    if (lease.backend() != Backend::kPostgreSQL) return false;
    int known = ascii_lower_.load(std::memory_order_relaxed);
    if (known < 0) {
        try {
            known = CheckAsciiLower(lease.sql()) ? 1 : 0;
        } catch (const std::exception& e) {
            spdlog::warn("⚠️ 无法确认数据库的 LOWER 对 ASCII 与 C 相同: {}", e.what());
            known = 0;  // the database's LOWER for every text, as before
        }
        ascii_lower_.store(known, std::memory_order_relaxed);
    }
    return known == 1;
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

std::optional<CataloguePage> CatalogueStore::PageInMemory(std::uint64_t user_id, const CatalogueQuery& query,
                                                          bool& make_copy) {
    // LIMIT and OFFSET outside a listing's own range keep the database's reading of them.
    if (query.page_size < 1 || query.page_size > static_cast<std::int64_t>(std::end(kFetchSizes)[-1]))
        return std::nullopt;
    std::optional<LikePattern> pattern;
    if (!query.keyword.empty()) {
        pattern = LikePattern::Parse(query.keyword, db_.backend());
        if (!pattern) return std::nullopt;
    }
    UseOrder(user_id, query.order_by);
    const std::string key = CacheKey(user_id, {&query.order_by});
    return Run(db_, [&](Lease& lease) -> std::optional<CataloguePage> {
        const std::optional<std::uint64_t> revision = ReadRevision(lease, user_id);
        if (!revision) return std::nullopt;
        auto kept = search_.Find(key, *revision);
        if (!kept && TakeSharedCopies(lease, user_id, *revision, {query.order_by}))
            kept = search_.Find(key, *revision);
        if (!kept) {
            // Making the copy costs more than one scan: it is made after this
            // page (by the caller when the database answers it), which a
            // current copy in another order answers when it can.
            make_copy = true;
            auto page = pattern ? PageInOtherOrder(lease, user_id, *pattern, query, *revision) : std::nullopt;
            if (page) {
                other_order_answers_.fetch_add(1, std::memory_order_relaxed);
                make_copy = false;
                MakeSearchRowsSoon(user_id, query.order_by, key);
            }
            return page;
        }
        const SearchCache::Rows rows = std::move(*kept);
        if (!rows) return std::nullopt;
        auto page = PageFromCopy(lease, *rows, user_id, pattern ? &*pattern : nullptr, query);
        if (!page) {
            search_.Drop(key);  // changed meanwhile: read again next time
            return std::nullopt;
        }
        copy_answers_.fetch_add(1, std::memory_order_relaxed);
        return page;
    });
}

std::optional<CataloguePage> CatalogueStore::PageFromCopy(Lease& lease, const SearchRows& rows,
                                                          std::uint64_t user_id, const LikePattern* pattern,
                                                          const CatalogueQuery& query) {
    const std::vector<std::uint32_t> found = rows.Find(pattern, query.type, query.folder, query.device_id);
    const std::int64_t offset = PageOffset(query.page, query.page_size);
    std::vector<std::string_view> ids;
    if (offset < static_cast<std::int64_t>(found.size())) {
        const auto end =
            static_cast<std::size_t>(std::min<std::int64_t>(std::ssize(found), offset + query.page_size));
        for (auto i = static_cast<std::size_t>(offset); i < end; ++i) ids.push_back(rows.id(found[i]));
    }
    return PageOfIDs(lease, user_id, ids, static_cast<long long>(found.size()), query.row_bytes);
}

std::optional<CataloguePage> CatalogueStore::PageInOtherOrder(Lease& lease, std::uint64_t user_id,
                                                              const LikePattern& pattern,
                                                              const CatalogueQuery& query,
                                                              std::uint64_t revision) {
    for (const char* order : kOrders) {
        const std::string other = order;
        if (other == query.order_by) continue;
        // A stale copy in that order stays: the copies the refreshing thread
        // makes again are the stale ones kept.
        auto kept = search_.Find(CacheKey(user_id, {&other}), revision, SearchCache::Stale::kLeave);
        if (!kept || !*kept) continue;
        const SearchRows& rows = **kept;
        // The matches are found in the copy; the database puts them in the
        // asked order, reading only them by id.
        const std::vector<std::uint32_t> found =
            rows.Find(&pattern, query.type, query.folder, query.device_id);
        if (found.size() > kOrderedMatches) return std::nullopt;
        const auto total = static_cast<long long>(found.size());
        const std::int64_t offset = PageOffset(query.page, query.page_size);
        if (offset >= total) return PageOfIDs(lease, user_id, {}, total, query.row_bytes);
        std::vector<std::string_view> matches;
        matches.reserve(found.size());
        for (std::uint32_t row : found) matches.push_back(rows.id(row));
        auto ids = OrderMatches(lease, user_id, matches, query.order_by, query.page_size, offset);
        if (!ids) return std::nullopt;
        std::vector<std::string_view> views(ids->begin(), ids->end());
        return PageOfIDs(lease, user_id, views, total, query.row_bytes);
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> CatalogueStore::OrderMatches(Lease& lease, std::uint64_t user_id,
                                                                     const std::vector<std::string_view>& ids,
                                                                     const std::string& order_by,
                                                                     std::int64_t limit,
                                                                     std::int64_t offset) {
    // The ids travel as one text: on PostgreSQL split at a control character
    // no id of the copy holds, on SQLite as a JSON array.
    std::string list;
    const bool lite = lease.backend() == Backend::kSQLite;
    if (lite) list += '[';
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (lite) {
            if (i) list += ',';
            list += '"';
            for (char c : ids[i]) {
                if (c == '"' || c == '\\') {
                    list += '\\';
                    list += c;
                } else if (static_cast<unsigned char>(c) < 0x20) {
                    static const char* hex = "0123456789abcdef";
                    list += "\\u00";
                    list += hex[(c >> 4) & 0xf];
                    list += hex[c & 0xf];
                } else {
                    list += c;
                }
            }
            list += '"';
        } else {
            if (ids[i].find_first_of(std::string_view("\x1f\0", 2)) != std::string_view::npos)
                return std::nullopt;
            if (i) list += '\x1f';
            list += ids[i];
        }
    }
    if (lite) list += ']';
    const std::string in =
        lite ? "id IN (SELECT value FROM json_each(:ids))" : "id = ANY(string_to_array(:ids, chr(31)))";
    auto& q = lease.Prepared<IDsInOrder>(std::string("SELECT id FROM resources WHERE +user_id = :uid AND ") +
                                         in + " ORDER BY " + order_by + " LIMIT :lim OFFSET :off");
    q.user_id = static_cast<long long>(user_id);
    q.ids = std::move(list);
    q.limit = limit;
    q.offset = offset;
    std::vector<std::string> page;
    if (q.Execute()) {
        do {
            page.push_back(q.id);
        } while (q.Fetch());
    }
    q.Release();
    return page;
}

std::optional<CataloguePage> CatalogueStore::PageOfIDs(Lease& lease, std::uint64_t user_id,
                                                       const std::vector<std::string_view>& ids,
                                                       long long total, std::size_t row_bytes) {
    CataloguePage page;
    page.total = total;
    // Whole rows in batches up to the query's row_bytes; the rest of the page as ids.
    std::size_t held = 0;
    for (std::size_t i = 0; i < ids.size();) {
        if (row_bytes > 0 && held >= row_bytes) {
            for (; i < ids.size(); ++i) page.rest_ids.emplace_back(ids[i]);
            break;
        }
        const std::size_t batch = std::min(ids.size() - i, row_bytes > 0 ? kFetchSizes[1] : ids.size() - i);
        const std::vector<std::string_view> some(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                                 ids.begin() + static_cast<std::ptrdiff_t>(i + batch));
        for (auto& item : FetchByID(lease, user_id, some)) {
            if (!item) return std::nullopt;  // gone since the copy was made
            held += TextBytes(*item);
            page.items.push_back(std::move(*item));
        }
        i += batch;
    }
    return page;
}

bool CatalogueStore::SearchCopyKept(std::uint64_t user_id, const std::string& order_by) {
    const std::optional<std::uint64_t> revision =
        Run(db_, [&](Lease& lease) { return ReadRevision(lease, user_id); });
    return revision && search_.Holds(CacheKey(user_id, {&order_by}), *revision);
}

namespace {

// The revision the whole catalogue holds, raised by every store's change of
// any account (SQLite's watch: unchanged, no copy can have gone stale).
struct CatalogueRevision : CachedStatement {
    long long n = 0;
    CatalogueRevision(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        st.exchange(soci::into(n));
        Prepare(text);
    }
};

}  // namespace

void CatalogueStore::CatalogueChanged(std::uint64_t user_id) {
    if (!memory_search_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(refresh_mu_);
    if (refresh_stop_) return;
    try {
        if (user_id == 0 || refresh_queue_.size() >= kMaxQueuedAccounts) {
            refresh_all_ = true;  // covers every account queued
            refresh_queue_.clear();
        } else if (!refresh_all_) {
            refresh_queue_.insert(user_id);
        }
    } catch (const std::bad_alloc&) {
        refresh_all_ = true;
        refresh_queue_.clear();
    }
    StartRefresherLocked();
    refresh_cv_.notify_one();
}

std::size_t CatalogueStore::refresh_queued() {
    std::lock_guard lock(refresh_mu_);
    return refresh_queue_.size();
}

void CatalogueStore::CopiesKept() {
    if (db_.backend() != Backend::kSQLite) return;  // PostgreSQL's changes are heard
    std::lock_guard lock(refresh_mu_);
    if (refresh_stop_) return;
    copies_kept_ = true;
    StartRefresherLocked();
    refresh_cv_.notify_one();
}

void CatalogueStore::StartRefresherLocked() {
    if (refresher_.joinable()) return;
    try {
        refresher_ = std::thread([this] { RefreshLoop(); });
    } catch (const std::exception& e) {
        // Copies are then made again by the first search after a change, as without the thread.
        spdlog::warn("⚠️ 关键词搜索副本刷新线程启动失败: {}", e.what());
    }
}

void CatalogueStore::StopRefreshing() {
    {
        std::lock_guard lock(refresh_mu_);
        refresh_stop_ = true;
    }
    refresh_cv_.notify_all();
    if (refresher_.joinable()) refresher_.join();
}

void CatalogueStore::BeginSync(std::uint64_t user_id) {
    std::lock_guard lock(refresh_mu_);
    syncing_.insert(user_id);
}

void CatalogueStore::EndSync(std::uint64_t user_id) {
    bool queue = false;
    {
        std::lock_guard lock(refresh_mu_);
        if (auto it = syncing_.find(user_id); it != syncing_.end()) syncing_.erase(it);
        queue = !syncing_.count(user_id) && deferred_.erase(user_id) > 0;
    }
    // Another change may have come during the sync: looked at again (one revision read when none did).
    if (queue) CatalogueChanged(user_id);
}

void CatalogueStore::RefreshLoop() {
    const bool lite = db_.backend() == Backend::kSQLite;
    std::optional<long long> seen;  // SQLite: the catalogue's revision at the last look
    bool reported = false;
    while (true) {
        std::unordered_set<std::uint64_t> queued;
        bool all = false;
        const bool watch = lite && search_.bytes() > 0;
        {
            std::unique_lock lock(refresh_mu_);
            const auto due = [&] { return refresh_stop_ || refresh_all_ || !refresh_queue_.empty(); };
            if (watch) {
                refresh_cv_.wait_for(lock, kSqliteWatch, due);
            } else {
                refresh_cv_.wait(lock, [&] { return due() || copies_kept_; });
            }
            if (refresh_stop_) return;
            queued.swap(refresh_queue_);
            all = std::exchange(refresh_all_, false);
            copies_kept_ = false;
        }
        try {
            if (lite && !all && queued.empty()) {
                const long long n = Run(db_, [](Lease& lease) {
                    auto& q =
                        lease.Prepared<CatalogueRevision>("SELECT n FROM catalogue_revision WHERE id = 1");
                    q.n = 0;
                    q.Execute();
                    q.Release();
                    return q.n;
                });
                if (seen == n) continue;
                seen = n;
                all = true;
            }
            making_ = {};
            RefreshAccounts(all, queued);
            reported = false;
            if (making_ > std::chrono::steady_clock::duration::zero()) {
                // Under a stream of changes (a script writing row by row, say)
                // the thread makes copies at most half of the time: it rests as
                // long as it made them, and what is heard meanwhile is one pass.
                std::unique_lock lock(refresh_mu_);
                refresh_cv_.wait_for(lock, making_, [&] { return refresh_stop_; });
            }
        } catch (const std::exception& e) {
            // Searches meanwhile are answered as without a copy; each failure is logged by Run.
            if (!reported) spdlog::warn("⚠️ 关键词搜索副本刷新失败: {}", e.what());
            reported = true;
        } catch (...) {}
    }
}

void CatalogueStore::RefreshAccounts(bool all, const std::unordered_set<std::uint64_t>& queued) {
    // The orders each account's copies are kept in, from the copies' keys.
    std::unordered_map<std::uint64_t, std::vector<std::string>> kept;
    for (const auto& [key, revision] : search_.Copies()) {
        const std::uint64_t account = std::strtoull(key.c_str(), nullptr, 10);
        if (!all && !queued.count(account)) continue;
        for (const char* order : kOrders) {
            const std::string text = order;
            if (CacheKey(account, {&text}) == key) kept[account].push_back(text);
        }
    }
    for (const auto& [account, orders] : kept) {
        {
            std::lock_guard lock(refresh_mu_);
            if (refresh_stop_) return;
            if (syncing_.count(account)) {
                deferred_.insert(account);
                continue;
            }
        }
        RefreshAccount(account, orders);
    }
}

bool CatalogueStore::WaitForScans() {
    std::unique_lock lock(refresh_mu_);
    const auto now = std::chrono::steady_clock::now();
    refresh_cv_.wait_until(lock, now + kRefreshGrace, [&] { return refresh_stop_; });
    const auto until = now + kScanWait;
    while (!refresh_stop_ && database_scans_.load(std::memory_order_acquire) > 0 &&
           std::chrono::steady_clock::now() < until)
        refresh_cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return refresh_stop_; });
    return !refresh_stop_;
}

void CatalogueStore::RefreshAccount(std::uint64_t user_id, const std::vector<std::string>& orders) {
    // One revision read tells whether any copy is stale (the change heard may
    // be one this handle's own sync or search has caught up with); the
    // copies another relay process's sync left in the database are one read
    // more, which on PostgreSQL (a round trip away) is the same statement.
    std::optional<std::uint64_t> stored;
    const bool one_statement = db_.backend() == Backend::kPostgreSQL;
    if (one_statement) {
        if (Run(db_, [&](Lease& lease) {
                return TakeSharedCopies(lease, user_id, std::nullopt, orders, &stored);
            }))
            return;
    } else {
        stored = Run(db_, [&](Lease& lease) { return ReadRevision(lease, user_id); });
    }
    if (!stored || CopiesHeld(user_id, orders, *stored)) return;
    if (!one_statement &&
        Run(db_, [&](Lease& lease) { return TakeSharedCopies(lease, user_id, *stored, orders); }))
        return;
    if (!WaitForScans()) return;
    struct Making {
        std::chrono::steady_clock::duration& total;
        std::chrono::steady_clock::time_point started;
        ~Making() { total += std::chrono::steady_clock::now() - started; }
    } making{making_, std::chrono::steady_clock::now()};
    Run(db_, [&](Lease& lease) {
        // The revision and the rows of one snapshot.
        ReadTransaction snapshot(lease);
        const std::optional<std::uint64_t> revision = ReadRevision(lease, user_id);
        if (!revision) return;
        struct Claims {
            SearchCache& search;
            std::vector<std::string> keys;
            ~Claims() {
                for (const std::string& key : keys) search.EndBuild(key);
            }
        } claims{search_, {}};
        std::vector<std::string> stale;
        for (const std::string& order : orders) {
            const std::string key = CacheKey(user_id, {&order});
            // The refreshing thread makes one account's copies at a time: it
            // bounds its own memory, past the searches' limit.
            if (search_.Find(key, *revision) || !search_.StartBuild(key, true)) continue;
            claims.keys.push_back(key);
            stale.push_back(order);
        }
        if (stale.empty()) return;
        std::vector<SearchCache::Rows> copies = ReadSearchCopies(lease, user_id, stale);
        if (db_.closing()) return;
        for (std::size_t i = 0; i < stale.size(); ++i)
            search_.FinishBuild(claims.keys[i], *revision, std::move(copies[i]));
        claims.keys.clear();
        background_copies_.fetch_add(stale.size(), std::memory_order_acq_rel);
    });
}

bool CatalogueStore::CopiesHeld(std::uint64_t user_id, const std::vector<std::string>& orders,
                                std::uint64_t revision) const {
    return std::all_of(orders.begin(), orders.end(), [&](const std::string& order) {
        return search_.Holds(CacheKey(user_id, {&order}), revision);
    });
}

CatalogueStore::SharedSeen& CatalogueStore::SharedSeenLocked(std::uint64_t user_id) {
    if (shared_seen_.size() >= kMaxSharedSeen && !shared_seen_.count(user_id)) shared_seen_.clear();
    return shared_seen_[user_id];
}

bool CatalogueStore::TakeSharedCopies(Lease& lease, std::uint64_t user_id,
                                      std::optional<std::uint64_t> revision,
                                      const std::vector<std::string>& orders,
                                      std::optional<std::uint64_t>* current) {
    const auto held = [&](std::uint64_t at) { return CopiesHeld(user_id, orders, at); };
    // One account's bytes at a time: a search and the refreshing thread (or
    // many searches) right after a change read them once. A search waits
    // for its own order alone, kept as soon as it is unpacked.
    std::unique_lock lock(shared_mu_);
    shared_cv_.wait(lock, [&] { return !taking_ || (revision && held(*revision)); });
    // Revisions at which reading is no use: every order is kept, or the
    // database's copies (read here before) hold none of those that are not.
    const auto no_use = [&](std::uint64_t at) {
        if (held(at)) return true;
        const auto it = shared_seen_.find(user_id);
        return it != shared_seen_.end() && it->second.revision == at &&
               std::none_of(orders.begin(), orders.end(), [&](const std::string& order) {
                   const std::vector<std::string>& there = it->second.orders;
                   return !search_.Holds(CacheKey(user_id, {&order}), at) &&
                          std::find(there.begin(), there.end(), order) != there.end();
               });
    };
    std::vector<std::uint64_t> skip;
    if (revision) {
        if (held(*revision)) return true;
        if (no_use(*revision)) return false;
    } else {
        std::vector<std::uint64_t> known;
        if (const auto it = shared_seen_.find(user_id); it != shared_seen_.end())
            known.push_back(it->second.revision);
        for (const auto& [key, at] : search_.Copies())
            if (std::any_of(orders.begin(), orders.end(),
                            [&](const std::string& order) { return key == CacheKey(user_id, {&order}); }))
                known.push_back(at);
        for (std::uint64_t at : known)
            if (std::find(skip.begin(), skip.end(), at) == skip.end() && no_use(at)) skip.push_back(at);
    }
    taking_ = true;
    lock.unlock();
    const auto wake = [this] {
        // Under the lock: a search between its look and its wait still hears it.
        const std::lock_guard wake_lock(shared_mu_);
        shared_cv_.notify_all();
    };
    std::optional<std::uint64_t> at = revision;
    std::vector<std::string> there;
    struct Taking {
        CatalogueStore& store;
        std::uint64_t user_id;
        const std::optional<std::uint64_t>& at;
        const std::vector<std::uint64_t>& skip;
        std::vector<std::string>& there;
        ~Taking() {
            {
                const std::lock_guard end_lock(store.shared_mu_);
                store.taking_ = false;
                // What the database's copies at that revision hold (none when
                // there were none, or they could not be read).
                if (at && std::find(skip.begin(), skip.end(), *at) == skip.end())
                    store.SharedSeenLocked(user_id) = {*at, std::move(there)};
            }
            store.shared_cv_.notify_all();
        }
    } taking{*this, user_id, at, skip, there};
    bool whole = false;
    const auto unpack = [&](std::uint64_t made_at, std::string_view bytes) {
        whole = !UnpackCopies(bytes, lease.backend(), orders, &there,
                              [&](const std::string& order, const SearchCache::Rows& rows) {
                                  search_.Put(CacheKey(user_id, {&order}), made_at, rows);
                                  wake();
                              })
                     .empty();
    };
    bool found = false;
    try {
        if (revision) {
            found = ReadSharedCopies(lease, user_id, *revision,
                                     [&](std::string_view bytes) { unpack(*revision, bytes); });
        } else {
            const CurrentCopies got = ReadCurrentSharedCopies(lease, user_id, skip, unpack);
            at = got.revision;
            found = got.found;
        }
    } catch (const std::exception& e) {
        spdlog::warn("⚠️ 读取数据库中的关键词搜索副本失败: {}", e.what());
        return false;
    }
    if (current) *current = at;
    if (!found) return at && held(*at);
    if (!whole) {
        // Another format (a relay of another version or byte order): the copies are read from the rows.
        spdlog::warn("⚠️ 数据库中的关键词搜索副本无法读取，改为读取资源");
        return false;
    }
    shared_copies_.fetch_add(1, std::memory_order_acq_rel);
    CopiesKept();
    return held(*at);
}

void CatalogueStore::MakeSearchRowsSoon(std::uint64_t user_id, const std::string& order_by,
                                        const std::string& key) {
    if (!search_.StartBuild(key)) return;
    auto make = [this, user_id, order_by, key](Database& db) {
        try {
            std::uint64_t revision = 0;
            SearchCache::Rows rows = LoadSearchRows(user_id, order_by, revision);
            if (!db.closing()) {
                search_.FinishBuild(key, revision, std::move(rows));
                // A change heard while the copy was read found none to make
                // again: looked at once more (one revision read).
                if (db.backend() == Backend::kPostgreSQL) {
                    CatalogueChanged(user_id);
                } else {
                    CopiesKept();
                }
                return;
            }
        } catch (const std::exception& e) {
            spdlog::warn("⚠️ 关键词搜索副本生成失败: {}", e.what());  // searches stay with the database
        } catch (...) {}
        search_.EndBuild(key);
    };
    try {
        db_.InBackground(std::move(make));
    } catch (...) {
        search_.EndBuild(key);  // not queued: a later search tries again
    }
}

void CatalogueStore::KeepSummariesSoon(std::uint64_t user_id, const std::string& device_id) {
    auto count = [this, user_id, device_id](Database& db) {
        if (db.closing()) return;
        try {
            CatalogueQuery all;
            all.page_size = 1;
            (void)List(user_id, all);
            CatalogueQuery own = all;
            own.device_id = device_id;
            (void)List(user_id, own);
            (void)Folders(user_id, "");
        } catch (const std::exception& e) {
            spdlog::warn("⚠️ 同步后预先统计资源失败: {}", e.what());  // the requests count for themselves
        } catch (...) {}
    };
    try {
        db_.InBackground(std::move(count));
    } catch (...) {}
}

SearchCache::Rows CatalogueStore::LoadSearchRows(std::uint64_t user_id, const std::string& order_by,
                                                 std::uint64_t& revision) {
    return Run(db_, [&](Lease& lease) -> SearchCache::Rows {
        // The revision and the rows of one snapshot.
        ReadTransaction snapshot(lease);
        const std::optional<std::uint64_t> stored = ReadRevision(lease, user_id);
        if (!stored) throw Error("catalogue_revision has no row");
        revision = *stored;
        return ReadSearchRows(lease, user_id, order_by);
    });
}

SearchCache::Rows CatalogueStore::ReadSearchRows(Lease& lease, std::uint64_t user_id,
                                                 const std::string& order_by) {
    // Rows of equal sort keys come in the order of the listing order's index,
    // as a page of the listing reads them; a sort of the whole catalogue
    // (which PostgreSQL might prefer for reading every row) would order them
    // otherwise. Until the caller's transaction ends.
    if (lease.backend() == Backend::kPostgreSQL) lease.sql() << "SET LOCAL enable_sort = off";
    auto rows = std::make_shared<SearchRows>(lease.backend());
    const std::string text = SearchSourceText(lease.backend(), order_by);
    const auto add = [&](std::string_view id, std::string_view name, std::string_view path,
                         std::string_view type, std::optional<std::string_view> folder,
                         std::string_view device) {
        rows->Add(id, name, path, type, folder, device);
        return rows->bytes() <= kSearchCopyBytes && (rows->size() % 4096 != 0 || !db_.closing());
    };
    const bool fits = lease.backend() == Backend::kSQLite
                          ? ReadSearchSourceSQLite(lease.sql(), text, user_id, add)
                          : ReadSearchSource(lease, text, user_id, add);
    if (!fits || !rows->searchable()) return nullptr;
    rows->AddingDone();
    return rows;
}

std::vector<SearchCache::Rows> CatalogueStore::ReadSearchCopies(
    Lease& lease, std::uint64_t user_id, const std::vector<std::string>& orders,
    std::vector<std::vector<std::uint32_t>>* positions) {
    std::vector<SearchCache::Rows> copies(orders.size());
    if (positions) positions->assign(orders.size(), {});
    if (orders.empty()) return copies;
    if (lease.backend() == Backend::kSQLite) {
        // The first copy read whole, the others from it; none when the first
        // could not be kept (the same rows would not fit again).
        copies[0] = ReadSearchRows(lease, user_id, orders[0]);
        for (std::size_t i = 1; i < orders.size() && copies[0]; ++i)
            copies[i] = ReorderSearchRows(lease, *copies[0], user_id, orders[i],
                                          positions ? &(*positions)[i] : nullptr);
        return copies;
    }
    // PostgreSQL: every read in one round trip (the server reads the next
    // order while this side files the rows of the one before), each row's
    // texts taken from libpq's result where they lie instead of through soci
    // (which copied every value into a bound string first).
    const std::string account = std::to_string(user_id);  // digits only: safe in the text
    // Rows of equal sort keys in the order of the listing order's index (see ReadSearchRows).
    std::string text = "SET LOCAL enable_sort = off; " + SearchSourceText(Backend::kPostgreSQL, orders[0]);
    text.replace(text.find(":uid"), 4, account);
    for (std::size_t i = 1; i < orders.size(); ++i)
        text += "; SELECT id FROM resources WHERE user_id = " + account + " ORDER BY " + orders[i];
    soci::session& sql = lease.sql();
    sql.log_query(text);
    PGconn* conn = PgConnOf(sql);
    if (PQsendQuery(conn, text.c_str()) != 1) throw Error(PgPrimaryMessage(conn, nullptr));
    // Every result is taken, whatever happens to the copies, so the
    // connection is left ready for the next statement.
    std::string error;
    std::size_t next = 0;  // the order the next row set belongs to
    bool same_rows = true;
    std::optional<RowOrder> reorder;  // the first copy's rows, for the other orders
    while (PGresult* result = PQgetResult(conn)) {
        const PgResult clear{result};
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_TUPLES_OK) {
            if (status != PGRES_COMMAND_OK && error.empty()) error = PgPrimaryMessage(conn, result);
            continue;
        }
        if (!error.empty() || next >= orders.size()) continue;
        const int n = PQntuples(result);
        const auto value = [&](int row, int column) {
            return std::string_view(PQgetvalue(result, row, column),
                                    static_cast<std::size_t>(PQgetlength(result, row, column)));
        };
        const std::size_t at = next++;
        if (at == 0) {
            auto rows = std::make_shared<SearchRows>(Backend::kPostgreSQL);
            bool fits = true;
            for (int row = 0; row < n && fits; ++row) {
                std::optional<std::string_view> folder;
                if (!PQgetisnull(result, row, 4)) folder = value(row, 4);
                rows->Add(value(row, 0), value(row, 1), value(row, 2), value(row, 3), folder, value(row, 5));
                fits = rows->bytes() <= kSearchCopyBytes && (rows->size() % 4096 != 0 || !db_.closing());
            }
            if (fits && rows->searchable()) {
                rows->AddingDone();
                copies[0] = std::move(rows);
            }
            continue;
        }
        if (!copies[0] || !same_rows) continue;
        if (!reorder) reorder.emplace(*copies[0]);
        reorder->Begin();
        for (int row = 0; row < n; ++row)
            if (!reorder->Next(value(row, 0))) break;
        auto reordered = reorder->Finish();
        same_rows = reordered.has_value();
        if (!same_rows) continue;
        copies[at] = std::make_shared<SearchRows>(std::move(*reordered));
        if (positions) (*positions)[at] = reorder->positions();
    }
    if (!error.empty()) throw Error(error);
    if (!copies[0]) {
        if (positions) positions->assign(orders.size(), {});
        return std::vector<SearchCache::Rows>(orders.size());
    }
    // Rows that changed between the reads (they share one transaction, so
    // only a read outside one could see that): each copy read whole.
    for (std::size_t i = 1; i < orders.size(); ++i) {
        if (copies[i]) continue;
        copies[i] = ReadSearchRows(lease, user_id, orders[i]);
        if (positions) (*positions)[i].clear();
    }
    return copies;
}

SearchCache::Rows CatalogueStore::ReorderSearchRows(Lease& lease, const SearchRows& rows,
                                                    std::uint64_t user_id, const std::string& order_by,
                                                    std::vector<std::uint32_t>* positions) {
    if (lease.backend() == Backend::kPostgreSQL) lease.sql() << "SET LOCAL enable_sort = off";
    RowOrder reorder(rows);
    reorder.Begin();
    auto& q =
        lease.Prepared<OrderedIDs>("SELECT id FROM resources WHERE user_id = :uid ORDER BY " + order_by);
    q.user_id = static_cast<long long>(user_id);
    if (q.Execute()) {
        do {
            if (!reorder.Next(q.id)) break;
        } while (q.Fetch());
    }
    q.Release();
    // Rows that changed between the two reads (they share one transaction, so
    // only a read outside one could see that): read the copy whole.
    auto reordered = reorder.Finish();
    if (!reordered) return ReadSearchRows(lease, user_id, order_by);
    if (positions) *positions = reorder.positions();
    return std::make_shared<SearchRows>(std::move(*reordered));
}

void CatalogueStore::UseOrder(std::uint64_t user_id, const std::string& order_by) {
    const auto at = std::find(std::begin(kOrders), std::end(kOrders), order_by) - std::begin(kOrders);
    std::lock_guard lock(orders_mu_);
    if (orders_in_use_.size() >= 4096 && !orders_in_use_.count(user_id)) orders_in_use_.clear();
    orders_in_use_[user_id] |= 1u << at;
}

std::vector<std::string> CatalogueStore::OrdersInUse(std::uint64_t user_id) {
    unsigned used = 1;  // the default order
    {
        std::lock_guard lock(orders_mu_);
        if (auto it = orders_in_use_.find(user_id); it != orders_in_use_.end()) used |= it->second;
    }
    std::vector<std::string> orders;
    for (std::size_t i = 0; i < std::size(kOrders); ++i)
        if (used & (1u << i)) orders.emplace_back(kOrders[i]);
    return orders;
}

std::vector<std::optional<models::Resource>> CatalogueStore::FetchByID(
    Lease& lease, std::uint64_t user_id, const std::vector<std::string_view>& ids) {
    if (ids.empty()) return {};
    std::size_t count = kFetchSizes[0];
    for (std::size_t size : kFetchSizes) {
        count = size;
        if (size >= ids.size()) break;
    }
    std::unordered_map<std::string_view, std::size_t> where;
    for (std::size_t i = 0; i < ids.size(); ++i) where.emplace(ids[i], i);
    std::vector<std::optional<models::Resource>> got(ids.size());
    auto& q = lease.Prepared<RowsByID>(RowsByIDText(count), count);
    q.user_id = static_cast<long long>(user_id);
    for (std::size_t i = 0; i < count; ++i) q.ids[i] = ids[i < ids.size() ? i : 0];
    if (q.Execute()) {
        do {
            models::Resource r = q.row.Take();
            if (auto it = where.find(r.ID); it != where.end()) got[it->second] = std::move(r);
        } while (q.Fetch());
    }
    q.Release();
    return got;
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
