#include "database/catalogue_rows.h"

#include "database/native.h"

#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace larkhome::server::database {
namespace {

constexpr const char* kUpsertConflict =
    " ON CONFLICT (id) DO UPDATE SET user_id = excluded.user_id, device_id = excluded.device_id, "
    "name = excluded.name, folder = excluded.folder, type = excluded.type, path = excluded.path, "
    "size = excluded.size, mime_type = excluded.mime_type, duration = excluded.duration, "
    "thumbnail = excluded.thumbnail, updated_at = excluded.updated_at";

constexpr const char* kColumns =
    "id, user_id, device_id, name, folder, type, path, size, mime_type, duration, thumbnail, created_at, updated_at";
// The columns a PostgreSQL sync copies: all but the two times.
constexpr const char* kCopyColumns =
    "id, user_id, device_id, name, folder, type, path, size, mime_type, duration, thumbnail";

// ---- SQLite: compare, then touch, delete or insert ----------------------------

// Binds, in this order, the values a sync writes and its time as created_at
// and updated_at.
void UseValuesAndTimes(soci::statement& st, models::Resource& row, std::string& now) {
    st.exchange(soci::use(row.Name));
    st.exchange(soci::use(row.Folder));
    st.exchange(soci::use(row.Type));
    st.exchange(soci::use(row.Path));
    st.exchange(soci::use(row.Size));
    st.exchange(soci::use(row.MimeType));
    st.exchange(soci::use(row.Duration));
    st.exchange(soci::use(row.Thumbnail));
    st.exchange(soci::use(now));  // created_at
    st.exchange(soci::use(now));  // updated_at
}

// One row of a sync, bound once and executed per row.
struct UpsertRow : CachedStatement {
    models::Resource row;
    std::string now;
    UpsertRow(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        st.exchange(soci::use(row.ID));
        st.exchange(soci::use(row.UserID));
        st.exchange(soci::use(row.DeviceID));
        UseValuesAndTimes(st, row, now);
        Prepare(text);
    }
};

const std::string kInsertRow = std::string("INSERT INTO resources (") + kColumns +
                               ") VALUES (:i, :u, :d, :n, :f, :t, :p, :s, :m, :r, :h, :c, :a)";
const std::string kUpsertRow = kInsertRow + kUpsertConflict;

// A statement with the id as its one parameter (a delete by id).
struct ByID : CachedStatement {
    std::string id;
    ByID(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        st.exchange(soci::use(id, "id"));
        Prepare(text);
    }
};

// Writes a stored row of the desktop that the sync reports changed, as
// deleting and inserting it would leave it; SQLite then updates only the
// indexes whose columns changed.
struct UpdateRow : CachedStatement {
    models::Resource row;
    std::string now;
    UpdateRow(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        UseValuesAndTimes(st, row, now);
        st.exchange(soci::use(row.ID));
        Prepare(text);
    }
};

constexpr const char* kUpdateRow =
    "UPDATE resources SET name = :n, folder = :f, type = :t, path = :p, size = :s, mime_type = :m, "
    "duration = :r, thumbnail = :h, created_at = :c, updated_at = :a WHERE id = :i";

// Sets both times of a row that the sync reports unchanged.
struct Touch : CachedStatement {
    std::string id, now;
    Touch(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        st.exchange(soci::use(now, "c"));
        st.exchange(soci::use(now, "a"));
        st.exchange(soci::use(id, "id"));
        Prepare(text);
    }
};

// The values a sync writes (all but id, owner and times), in one text: each
// value with its length in front, a NULL as a byte of its own, so two texts
// are equal exactly when every value is.
void Put(std::string& out, bool present, std::string_view value) {
    if (!present) {
        out += '\x01';
        return;
    }
    out += std::to_string(value.size());
    out += ':';
    out += value;
}

std::string ValuesOf(const models::Resource& r) {
    std::string out;
    out.reserve(r.Name.size() + r.Folder.size() + r.Type.size() + r.Path.size() + r.MimeType.size() +
                r.Thumbnail.size() + 64);
    Put(out, true, r.Name);
    Put(out, true, r.Folder);
    Put(out, true, r.Type);
    Put(out, true, r.Path);
    Put(out, true, std::to_string(r.Size));
    Put(out, true, r.MimeType);
    Put(out, true, std::to_string(r.Duration));
    Put(out, true, r.Thumbnail);
    return out;
}

// The desktop's stored rows, read for the comparison.
struct StoredRows : CachedStatement {
    long long user_id = 0;
    std::string device_id;
    std::string id, name, folder, type, path, mime_type, thumbnail;
    long long size = 0, duration = 0;
    soci::indicator ind[9] = {};
    StoredRows(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        st.exchange(soci::use(user_id, "u"));
        st.exchange(soci::use(device_id, "d"));
        st.exchange(soci::into(id, ind[0]));
        st.exchange(soci::into(name, ind[1]));
        st.exchange(soci::into(folder, ind[2]));
        st.exchange(soci::into(type, ind[3]));
        st.exchange(soci::into(path, ind[4]));
        st.exchange(soci::into(size, ind[5]));
        st.exchange(soci::into(mime_type, ind[6]));
        st.exchange(soci::into(duration, ind[7]));
        st.exchange(soci::into(thumbnail, ind[8]));
        Prepare(text);
    }
    [[nodiscard]] std::string Values() const {
        auto ok = [&](int i) { return ind[i] == soci::i_ok; };
        std::string out;
        Put(out, ok(1), name);
        Put(out, ok(2), folder);
        Put(out, ok(3), type);
        Put(out, ok(4), path);
        Put(out, ok(5), std::to_string(size));
        Put(out, ok(6), mime_type);
        Put(out, ok(7), std::to_string(duration));
        Put(out, ok(8), thumbnail);
        return out;
    }
};

// id -> values of every row this desktop has stored now.
std::unordered_map<std::string, std::string> ReadStored(Lease& lease, std::uint64_t user_id,
                                                        const std::string& device_id) {
    std::unordered_map<std::string, std::string> stored;
    auto& q = lease.Prepared<StoredRows>(
        "SELECT id, name, folder, type, path, size, mime_type, duration, thumbnail FROM resources "
        "WHERE user_id = :u AND device_id = :d");
    q.user_id = static_cast<long long>(user_id);
    q.device_id = device_id;
    if (q.Execute()) {
        do {
            if (q.ind[0] == soci::i_ok) stored.emplace(q.id, q.Values());
        } while (q.Fetch());
    }
    q.Release();
    return stored;
}

// Runs one prepared row statement (UpsertRow or UpdateRow) for each of `which`, moving the rows.
template <class RowStatement>
void WriteEach(Lease& lease, const std::string& text, std::vector<models::Resource>& rows,
               const std::vector<std::size_t>& which, const std::string& now) {
    if (which.empty()) return;
    auto& write = lease.Prepared<RowStatement>(text);
    write.now = now;
    for (std::size_t i : which) {
        write.row = std::move(rows[i]);
        write.Execute();
    }
    write.Release();
}

// Inserts each of `which`; a row whose id is stored already (another
// desktop's) is overwritten instead. Returns whether one was.
bool UpsertEach(Lease& lease, std::vector<models::Resource>& rows, const std::vector<std::size_t>& which,
                const std::string& now) {
    if (which.empty()) return false;
    auto& insert = lease.Prepared<UpsertRow>(kInsertRow + " ON CONFLICT (id) DO NOTHING");
    insert.now = now;
    bool moved = false;
    for (std::size_t i : which) {
        insert.row = std::move(rows[i]);
        insert.Execute();
        if (insert.st.get_affected_rows() > 0) continue;
        rows[i] = std::move(insert.row);
        moved = true;
        auto& upsert = lease.Prepared<UpsertRow>(kUpsertRow);
        upsert.now = now;
        upsert.row = std::move(rows[i]);
        upsert.Execute();
        upsert.Release();
    }
    insert.Release();
    return moved;
}

// ---- PostgreSQL: COPY ------------------------------------------------------------

// Lists from this size on are written with hash joins only.
constexpr std::size_t kHashJoinRows = 1000;

// Appends `value` as one field of COPY's text format; like a bound parameter,
// the value ends at its first NUL byte.
void PutCopyText(std::string& out, std::string_view value) {
    value = value.substr(0, value.find('\0'));
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

void AppendCopyLine(std::string& out, const models::Resource& r) {
    const auto text = [&](std::string_view v) {
        PutCopyText(out, v);
        out += '\t';
    };
    text(r.ID);
    out += std::to_string(r.UserID);
    out += '\t';
    text(r.DeviceID);
    text(r.Name);
    text(r.Folder);
    text(r.Type);
    text(r.Path);
    out += std::to_string(r.Size);
    out += '\t';
    text(r.MimeType);
    out += std::to_string(r.Duration);
    out += '\t';
    PutCopyText(out, r.Thumbnail);
    out += '\n';
}

// Streams the lines into the COPY in progress; the COPY ends either way.
void StreamCopy(PGconn* conn, std::vector<models::Resource>& rows, const std::vector<std::size_t>& keep) {
    constexpr std::size_t kPiece = 1 << 20;
    std::string piece;
    piece.reserve(kPiece + 4096);
    const auto send = [&] {
        if (PQputCopyData(conn, piece.data(), static_cast<int>(piece.size())) != 1)
            throw std::runtime_error(PgPrimaryMessage(conn, nullptr));
        piece.clear();
    };
    try {
        for (std::size_t i : keep) {
            AppendCopyLine(piece, rows[i]);
            rows[i] = models::Resource();  // its memory goes as the COPY goes on
            if (piece.size() >= kPiece) send();
        }
        if (!piece.empty()) send();
    } catch (...) {
        (void)PQputCopyEnd(conn, "sync aborted");
        while (PGresult* r = PQgetResult(conn)) PQclear(r);
        throw;
    }
    if (PQputCopyEnd(conn, nullptr) != 1) throw std::runtime_error(PgPrimaryMessage(conn, nullptr));
}

}  // namespace

std::string PgPrimaryMessage(pg_conn* conn, pg_result* result) {
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary && *primary) return primary;
    const char* text = PQerrorMessage(conn);
    std::string out = text && *text ? text : "statement failed";
    return out.substr(0, out.find('\n'));
}

bool WriteRowsInPlace(Lease& lease, std::uint64_t user_id, const std::string& device_id,
                      std::vector<models::Resource>& rows, const std::vector<std::size_t>& keep,
                      const std::string& now) {
    auto stored = ReadStored(lease, user_id, device_id);
    if (stored.empty()) return UpsertEach(lease, rows, keep, now);
    std::vector<std::size_t> insert, update;
    std::vector<std::string> drop;
    auto& touch =
        lease.Prepared<Touch>("UPDATE resources SET created_at = :c, updated_at = :a WHERE id = :id");
    touch.now = now;
    for (std::size_t i : keep) {
        const models::Resource& r = rows[i];
        auto it = stored.find(r.ID);
        if (it == stored.end()) {
            insert.push_back(i);
            continue;
        }
        if (r.UserID != user_id || r.DeviceID != device_id) {
            drop.push_back(r.ID);
            insert.push_back(i);
        } else if (it->second == ValuesOf(r)) {
            touch.id = r.ID;
            touch.Execute();
        } else {
            update.push_back(i);
        }
        stored.erase(it);
    }
    touch.Release();
    for (auto& [id, values] : stored) drop.push_back(id);
    stored.clear();
    if (!drop.empty()) {
        auto& del = lease.Prepared<ByID>("DELETE FROM resources WHERE id = :id");
        for (std::string& id : drop) {
            del.id = std::move(id);
            del.Execute();
        }
        del.Release();
    }
    WriteEach<UpdateRow>(lease, kUpdateRow, rows, update, now);
    return UpsertEach(lease, rows, insert, now);
}

bool WriteRowsByCopy(Lease& lease, std::uint64_t user_id, const std::string& device_id,
                     std::vector<models::Resource>& rows, const std::vector<std::size_t>& keep,
                     const std::string& now) {
    soci::session& sql = lease.sql();
    const long long uid = static_cast<long long>(user_id);
    if (keep.empty()) {
        sql << "DELETE FROM resources WHERE user_id = :u AND device_id = :d", soci::use(uid, "u"),
            soci::use(device_id, "d");
        return false;
    }
    // The statements below are planned with the join methods set for them, and a disabled method counts
    // as a huge cost: past jit_above_cost the server would compile them, and each small statement after
    // them in this transaction (the revision read took 0.14-0.23 s of compiling), into machine code
    // that runs once.
    sql << "SET LOCAL jit = off";
    sql << "CREATE TEMPORARY TABLE resources_incoming (LIKE resources INCLUDING DEFAULTS) ON COMMIT DROP";
    // Both times are the sync's: one parameter of the statements below
    // instead of two texts to send and parse per row.
    const std::string copy = std::string("COPY resources_incoming (") + kCopyColumns + ") FROM STDIN";
    sql.log_query(copy);
    PGconn* conn = PgConnOf(sql);
    PGresult* started = PQexec(conn, copy.c_str());
    const bool copying = PQresultStatus(started) == PGRES_COPY_IN;
    const std::string start_error = copying ? "" : PgPrimaryMessage(conn, started);
    PQclear(started);
    if (!copying) throw std::runtime_error(start_error);
    StreamCopy(conn, rows, keep);
    std::string error;
    while (PGresult* result = PQgetResult(conn)) {
        if (PQresultStatus(result) != PGRES_COMMAND_OK && error.empty())
            error = PgPrimaryMessage(conn, result);
        PQclear(result);
    }
    if (!error.empty()) throw std::runtime_error(error);
    if (keep.size() >= kHashJoinRows) {
        // A large list is joined by hashing: a nested loop would scan resources again for every row of
        // the list, and that scan grows with each row the statement writes. Merging would sort both
        // sides by id first (the list by its whole rows); the hashes of a 100k list's ids fit in some
        // 10 MiB of work memory, which this transaction alone gets. With the join methods fixed, the
        // list needs no statistics (ANALYZE took 0.2-0.3 s of a 100k sync): the planner sizes a table
        // never analysed by its pages.
        sql << "SET LOCAL enable_nestloop = off";
        sql << "SET LOCAL enable_mergejoin = off";
        sql << "SET LOCAL work_mem = '32MB'";
    } else {
        // A short list (a few pages, quick to analyse) is planned with its
        // real size, so the planner can weigh probing the primary key per
        // row against scanning the account's rows.
        sql << "ANALYZE resources_incoming";
    }
    // One statement, so resources is read once for the desktop's rows: those
    // the list no longer holds are deleted; those it holds again are updated
    // as inserting them anew would leave them (both times the sync's; one new
    // row version instead of a deleted and an inserted one); the rest are
    // inserted, but for rows another desktop holds. The three parts touch
    // different rows.
    long long held_elsewhere = 0;
    sql << "WITH gone AS (DELETE FROM resources r WHERE r.user_id = :u1 AND r.device_id = :d1 "
           "AND NOT EXISTS (SELECT 1 FROM resources_incoming i WHERE i.id = r.id)), "
           "kept AS (UPDATE resources r SET name = i.name, folder = i.folder, type = i.type, "
           "path = i.path, size = i.size, mime_type = i.mime_type, duration = i.duration, "
           "thumbnail = i.thumbnail, created_at = CAST(:c1 AS TIMESTAMPTZ), "
           "updated_at = CAST(:a1 AS TIMESTAMPTZ) "
           "FROM resources_incoming i WHERE r.id = i.id AND r.user_id = :u2 AND r.device_id = :d2 "
           "RETURNING r.id), "
           "fresh AS MATERIALIZED (SELECT i.* FROM resources_incoming i "
           "WHERE NOT EXISTS (SELECT 1 FROM kept k WHERE k.id = i.id)), "
           "added AS (INSERT INTO resources (" +
               std::string(kColumns) + ") SELECT " + kCopyColumns +
               ", CAST(:c2 AS TIMESTAMPTZ), CAST(:a2 AS TIMESTAMPTZ) FROM fresh ON CONFLICT (id) DO NOTHING "
               "RETURNING 1) "
               "SELECT (SELECT COUNT(*) FROM fresh) - (SELECT COUNT(*) FROM added)",
        soci::use(uid, "u1"), soci::use(device_id, "d1"), soci::use(now, "c1"), soci::use(now, "a1"),
        soci::use(uid, "u2"), soci::use(device_id, "d2"), soci::use(now, "c2"), soci::use(now, "a2"),
        soci::into(held_elsewhere);
    if (held_elsewhere == 0) return false;
    // Rows another desktop held: overwritten but for created_at.
    sql << std::string("INSERT INTO resources (") + kColumns + ") SELECT " + kCopyColumns +
               ", CAST(:c AS TIMESTAMPTZ), CAST(:a AS TIMESTAMPTZ) FROM resources_incoming i "
               "WHERE NOT EXISTS (SELECT 1 FROM resources r WHERE r.id = i.id "
               "AND r.user_id = :u AND r.device_id = :d)" +
               kUpsertConflict,
        soci::use(now, "c"), soci::use(now, "a"), soci::use(uid, "u"), soci::use(device_id, "d");
    return true;
}

}  // namespace larkhome::server::database
