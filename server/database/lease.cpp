#include "database/lease.h"

#include "database/in_place.h"

#include <soci/sqlite3/soci-sqlite3.h>

namespace larkhome::server::database {

CachedStatement::CachedStatement(soci::session& sql)
    : st(sql), sql_(sql), sqlite_(sql.get_backend_name() == "sqlite3") {}

void CachedStatement::Prepare(const std::string& text) {
    text_ = text;
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
}

bool CachedStatement::Execute() {
    // Each run is a statement of its own (it was prepared long ago): timed
    // from here, and named by a failure report.
    sql_.log_query(text_);
    return st.execute(true);
}

void CachedStatement::Release() {
    if (!sqlite_) return;
    auto* lite = static_cast<soci::sqlite3_statement_backend*>(st.get_backend());
    if (lite && lite->stmt_ && sqlite_api::sqlite3_reset(lite->stmt_) == SQLITE_OK)
        lite->databaseReady_ = true;
}

Lease::Lease(Database& db) : Lease(db, TakeThreadClaim(db)) {}

Lease::Lease(Database& db, std::optional<std::size_t> claimed)
    : db_(db),
      claimed_(claimed.has_value()),
      position_(claimed ? *claimed : db.pool().lease()),
      sql_(db.pool().at(position_)),
      cache_(db.cache(position_)) {}

Lease::~Lease() {
    if (claimed_) {
        ReturnThreadClaim();
    } else {
        db_.pool().give_back(position_);
    }
}

WriteTransaction::WriteTransaction(Lease& lease) : sql_(lease.sql()) {
    sql_ << (lease.backend() == Backend::kSQLite ? "BEGIN IMMEDIATE" : "BEGIN");
}

namespace {

// Ends the open transaction without keeping anything; a failure report still
// names the statement before, not this rollback.
void RollBackQuietly(soci::session& sql) {
    const std::string last = LastStatement(sql);
    try {
        sql << "ROLLBACK";
    } catch (...) {
        // The connection is gone or the transaction already ended: nothing stays open.
    }
    try {
        sql.log_query(last);
    } catch (...) {}
}

}  // namespace

WriteTransaction::~WriteTransaction() {
    if (open_) RollBackQuietly(sql_);
}

void WriteTransaction::Commit() {
    sql_ << "COMMIT";
    open_ = false;
}

ReadTransaction::ReadTransaction(Lease& lease) : sql_(lease.sql()) {
    sql_ << (lease.backend() == Backend::kSQLite ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ");
}

ReadTransaction::~ReadTransaction() { RollBackQuietly(sql_); }

}  // namespace larkhome::server::database
