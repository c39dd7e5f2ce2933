#include "database/kept_copies.h"

#include "database/catalogue_rows.h"
#include "database/lease.h"
#include "database/like_pattern.h"
#include "database/native.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace larkhome::server::database {
namespace {

// A plain listing page this far in is read from the account's kept copy when
// there is a current one: the database would step over every row before it
// (on PostgreSQL some 1 ms per 1,000 rows, each read from the table).
constexpr std::int64_t kCopyPageOffset = 2000;
// The texts kept for keyword searches, over all accounts, and for one copy:
// about 120 bytes a row, so some 270,000 rows of ordinary names in one copy; a
// larger catalogue (or one of huge names a desktop made up) is searched by the
// database, and the relay's memory stays bounded whatever desktops send.
constexpr std::size_t kSearchBytes = std::size_t{96} << 20;
constexpr std::size_t kSearchCopyBytes = std::size_t{32} << 20;
// Syncs making their account's copies at one time (each up to three copies).
constexpr int kSyncBuilds = 2;
// A search in an order with no current copy of its own is answered from a
// current copy in another order when it matches at most this many rows: the
// database orders those by id (some 2-4 ms for 1,000 rows) instead of
// comparing every row of the account.
constexpr std::size_t kOrderedMatches = 4096;

// The rows of one account in one listing order, as the keyword search compares them.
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

// Calls add(id, name, path, type, folder, device) for each row until it
// returns false (then false). Straight from SQLite: binding six texts per row
// through soci cost more than SQLite's own reading of the rows.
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

}  // namespace

KeptCopies::KeptCopies(Database& db) : db_(db), search_(kSearchBytes) {}

bool KeptCopies::Serves(const CatalogueQuery& q) {
    // A keyword (every row compared), a deep page, or a filter (no index holds
    // a filter's rows: the database walks the order's index to find them).
    const bool filtered = !q.type.empty() || !q.folder.empty() || !q.device_id.empty();
    return !q.keyword.empty() || PageOffset(q.page, q.page_size) >= kCopyPageOffset || filtered;
}

bool KeptCopies::Fits(const SearchRows& rows) const {
    return rows.bytes() <= kSearchCopyBytes && (rows.size() % 4096 != 0 || !db_.closing());
}

std::optional<CataloguePage> KeptCopies::Page(std::uint64_t user_id, const CatalogueQuery& query,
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
        const auto kept = search_.Find(key, *revision);
        if (!kept) {
            // Making the copy costs more than one scan: it is made after this
            // page (by the caller when the database answers it), which a
            // current copy in another order answers when it can.
            make_copy = true;
            auto page = pattern ? PageInOtherOrder(lease, user_id, *pattern, query, *revision) : std::nullopt;
            if (page) {
                other_order_answers_.fetch_add(1, std::memory_order_relaxed);
                make_copy = false;
                MakeSoon(user_id, query.order_by);
            }
            return page;
        }
        if (!*kept) return std::nullopt;
        auto page = PageFromCopy(lease, **kept, user_id, pattern ? &*pattern : nullptr, query);
        if (!page) {
            search_.Drop(key);  // changed meanwhile: read again next time
            return std::nullopt;
        }
        copy_answers_.fetch_add(1, std::memory_order_relaxed);
        return page;
    });
}

bool KeptCopies::Kept(Lease& lease, std::uint64_t user_id, const std::string& order_by) {
    const std::optional<std::uint64_t> revision = ReadRevision(lease, user_id);
    return revision && search_.Holds(CacheKey(user_id, {&order_by}), *revision);
}

void KeptCopies::MakeSoon(std::uint64_t user_id, const std::string& order_by) {
    const std::string key = CacheKey(user_id, {&order_by});
    if (!search_.StartBuild(key)) return;
    auto make = [this, user_id, order_by, key](Database& db) {
        try {
            std::uint64_t revision = 0;
            SearchCache::Rows rows = Run(db, [&](Lease& lease) {
                // The revision and the rows of one snapshot.
                ReadTransaction snapshot(lease);
                const std::optional<std::uint64_t> stored = ReadRevision(lease, user_id);
                if (!stored) throw Error("catalogue_revision has no row");
                revision = *stored;
                return Read(lease, user_id, order_by);
            });
            if (!db.closing()) {
                search_.FinishBuild(key, revision, std::move(rows));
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

bool KeptCopies::StartSyncCopies(std::size_t text_bytes) {
    if (!on() || text_bytes >= kSearchCopyBytes) return false;
    if (sync_builds_.fetch_add(1) < kSyncBuilds) return true;
    sync_builds_.fetch_sub(1);  // the others leave them to the first search
    return false;
}

KeptCopies::SyncCopies KeptCopies::ReadForSync(Lease& lease, std::uint64_t user_id) {
    SyncCopies made;
    // Read from this transaction's own rows. Until it commits, the copies
    // kept now stay current; once it has, these are.
    const std::vector<std::string> orders = OrdersInUse(user_id);
    std::vector<SearchCache::Rows> read = ReadOrders(lease, user_id, orders);
    // The revision this commit leaves: the transaction raised it first and
    // holds it, so no other writer moves it until the commit.
    const auto n = ReadRevision(lease, user_id);
    if (!n) return made;
    made.at = *n;
    for (std::size_t i = 0; i < orders.size(); ++i)
        made.copies.emplace_back(CacheKey(user_id, {&orders[i]}), std::move(read[i]));
    return made;
}

SearchCache::Rows KeptCopies::Keep(SyncCopies made) {
    if (made.copies.empty()) return nullptr;
    SearchCache::Rows first = made.copies.front().second;
    for (auto& [key, copy] : made.copies) search_.Put(key, made.at, std::move(copy));
    return first;
}

std::optional<CataloguePage> KeptCopies::PageFromCopy(Lease& lease, const SearchRows& rows,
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

std::optional<CataloguePage> KeptCopies::PageInOtherOrder(Lease& lease, std::uint64_t user_id,
                                                          const LikePattern& pattern,
                                                          const CatalogueQuery& query,
                                                          std::uint64_t revision) {
    for (const char* order : kOrders) {
        const std::string other = order;
        if (other == query.order_by) continue;
        auto kept = search_.Find(CacheKey(user_id, {&other}), revision);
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

std::optional<std::vector<std::string>> KeptCopies::OrderMatches(Lease& lease, std::uint64_t user_id,
                                                                 const std::vector<std::string_view>& ids,
                                                                 const std::string& order_by,
                                                                 std::int64_t limit, std::int64_t offset) {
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

SearchCache::Rows KeptCopies::Read(Lease& lease, std::uint64_t user_id, const std::string& order_by) {
    if (lease.backend() == Backend::kPostgreSQL) return ReadOrdersPostgres(lease, user_id, {order_by})[0];
    auto rows = std::make_shared<SearchRows>(lease.backend());
    const auto add = [&](std::string_view id, std::string_view name, std::string_view path,
                         std::string_view type, std::optional<std::string_view> folder,
                         std::string_view device) {
        rows->Add(id, name, path, type, folder, device);
        return Fits(*rows);
    };
    if (!ReadSearchSourceSQLite(lease.sql(), SearchSourceText(Backend::kSQLite, order_by), user_id, add) ||
        !rows->searchable())
        return nullptr;
    rows->AddingDone();
    return rows;
}

std::vector<SearchCache::Rows> KeptCopies::ReadOrders(Lease& lease, std::uint64_t user_id,
                                                      const std::vector<std::string>& orders) {
    if (lease.backend() == Backend::kPostgreSQL) return ReadOrdersPostgres(lease, user_id, orders);
    // The first copy read whole, the others from it; none when the first
    // could not be kept (the same rows would not fit again).
    std::vector<SearchCache::Rows> copies(orders.size());
    copies[0] = Read(lease, user_id, orders[0]);
    for (std::size_t i = 1; i < orders.size() && copies[0]; ++i)
        copies[i] = Reorder(lease, *copies[0], user_id, orders[i]);
    return copies;
}

std::vector<SearchCache::Rows> KeptCopies::ReadOrdersPostgres(Lease& lease, std::uint64_t user_id,
                                                              const std::vector<std::string>& orders) {
    // PostgreSQL: every read in one round trip (the server reads the next
    // order while this side files the rows of the one before), each row's
    // texts taken from libpq's result where they lie instead of through soci
    // (which copied every value into a bound string first).
    const std::string account = std::to_string(user_id);  // digits only: safe in the text
    // Read through the order's index, as the listing's pages are: a sort of
    // the whole catalogue, which PostgreSQL might prefer for reading every
    // row, holds the transaction longer. Until that transaction ends.
    std::string text = "SET LOCAL enable_sort = off; " + SearchSourceText(Backend::kPostgreSQL, orders[0]);
    text.replace(text.find(":uid"), 4, account);
    for (std::size_t i = 1; i < orders.size(); ++i)
        text += "; SELECT id FROM resources WHERE user_id = " + account + " ORDER BY " + orders[i];
    soci::session& sql = lease.sql();
    sql.log_query(text);
    PGconn* conn = PgConnOf(sql);
    if (PQsendQuery(conn, text.c_str()) != 1) throw Error(PgPrimaryMessage(conn, nullptr));
    std::vector<SearchCache::Rows> copies(orders.size());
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
                fits = Fits(*rows);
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
    }
    if (!error.empty()) throw Error(error);
    if (!copies[0]) return std::vector<SearchCache::Rows>(orders.size());
    // Rows that changed between the reads (they share one transaction, so
    // only a read outside one could see that): each copy read whole.
    for (std::size_t i = 1; i < orders.size(); ++i) {
        if (copies[i]) continue;
        copies[i] = Read(lease, user_id, orders[i]);
    }
    return copies;
}

SearchCache::Rows KeptCopies::Reorder(Lease& lease, const SearchRows& rows, std::uint64_t user_id,
                                      const std::string& order_by) {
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
    if (!reordered) return Read(lease, user_id, order_by);
    return std::make_shared<SearchRows>(std::move(*reordered));
}

void KeptCopies::UseOrder(std::uint64_t user_id, const std::string& order_by) {
    const auto at = std::find(std::begin(kOrders), std::end(kOrders), order_by) - std::begin(kOrders);
    std::lock_guard lock(orders_mu_);
    if (orders_in_use_.size() >= 4096 && !orders_in_use_.count(user_id)) orders_in_use_.clear();
    orders_in_use_[user_id] |= 1u << at;
}

std::vector<std::string> KeptCopies::OrdersInUse(std::uint64_t user_id) {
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

}  // namespace larkhome::server::database
