#pragma once
// Straight to the driver under a SOCI session, where binding each value
// through SOCI costs more than the statement: the session's libpq or SQLite
// connection, a libpq result cleared on every path, and a one-off SQLite
// statement. Used inside server/database only.
#include "database/db.h"

#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

namespace larkhome::server::database {

inline PGconn* PgConnOf(soci::session& sql) {
    return static_cast<soci::postgresql_session_backend*>(sql.get_backend())->conn_;
}

inline sqlite_api::sqlite3* SqliteOf(soci::session& sql) {
    return static_cast<soci::sqlite3_session_backend*>(sql.get_backend())->conn_;
}

// Owns one libpq result.
struct PgResult {
    explicit PgResult(PGresult* result) : r(result) {}
    ~PgResult() { PQclear(r); }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    PGresult* r;
};

// One SQLite statement prepared on the session's connection, finalized on
// every path. The text is logged as the session's query, so a slow or failed
// statement report names it.
class LiteStatement {
public:
    LiteStatement(soci::session& sql, const char* text) : conn(SqliteOf(sql)) {
        sql.log_query(text);
        if (sqlite_api::sqlite3_prepare_v2(conn, text, -1, &st, nullptr) != SQLITE_OK)
            throw Error(sqlite_api::sqlite3_errmsg(conn));
    }
    ~LiteStatement() { sqlite_api::sqlite3_finalize(st); }
    LiteStatement(const LiteStatement&) = delete;
    LiteStatement& operator=(const LiteStatement&) = delete;

    sqlite_api::sqlite3* conn;
    sqlite_api::sqlite3_stmt* st = nullptr;
};

}  // namespace larkhome::server::database
