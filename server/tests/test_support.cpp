/*
 * Gives one test a database of its own and two ways into it: environment variables for a server
 * process and an open session for the test itself. On PostgreSQL the constructor creates a schema,
 * both ways in share the connection string that selects it, and the destructor drops it. An unset
 * or unreachable PostgreSQL leaves a skip reason instead of throwing.
 */
#include "test_support.h"

#include "larkhome/common/random.h"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace larkhome::test {

// ---- databases -------------------------------------------------------------------

std::string DbKindName(DbKind kind) { return kind == DbKind::kSQLite ? "SQLite" : "PostgreSQL"; }

bool PgRequired() {
    const char* v = std::getenv("LARKHOME_TEST_REQUIRE_PG");
    return v && std::string(v) == "1";
}

TestDatabase::TestDatabase(DbKind kind) : kind_(kind) {
    dir_ = std::make_unique<TempDir>();
    if (kind == DbKind::kSQLite) {
        sqlite_path_ = dir_->file("lark_home.db");
        available_ = true;
        return;
    }
    const char* dsn = std::getenv("LARKHOME_TEST_PG_DSN");
    if (!dsn || !*dsn) {
        skip_reason_ = "LARKHOME_TEST_PG_DSN is not set";
        return;
    }
    base_dsn_ = dsn;
    // The process id separates concurrent test runs, the random part separates databases within
    // one run.
    schema_ = "t_" + std::to_string(::getpid()) + "_" + random_hex(5);
    try {
        soci::session admin(*soci::factory_postgresql(), base_dsn_);
        admin << "CREATE SCHEMA " + schema_;
    } catch (const std::exception& e) {
        skip_reason_ = std::string("test PostgreSQL unreachable: ") + e.what();
        return;
    }
    // Unqualified table names then resolve to this schema. Appending works only on a key=value
    // DSN, not on a URI.
    pg_dsn_ = base_dsn_ + " options='-c search_path=" + schema_ + "'";
    available_ = true;
}

TestDatabase::~TestDatabase() {
    // available_ is set only after CREATE SCHEMA succeeded, so a failed setup drops nothing.
    if (kind_ == DbKind::kPostgreSQL && available_) {
        try {
            soci::session admin(*soci::factory_postgresql(), base_dsn_);
            admin << "SET client_min_messages TO WARNING";
            admin << "DROP SCHEMA " + schema_ + " CASCADE";
        } catch (...) {}
    }
}

std::vector<std::pair<std::string, std::string>> TestDatabase::ServerEnv() const {
    if (kind_ == DbKind::kSQLite) return {{"USE_SQLITE", "1"}, {"SQLITE_PATH", sqlite_path_}};
    // A server that wrongly used SQLite would write to this separate file, out of sight of Open().
    return {{"PG_DSN", pg_dsn_}, {"SQLITE_PATH", dir_->file("fallback-must-not-be-used.db")}};
}

std::unique_ptr<soci::session> TestDatabase::Open() const {
    if (kind_ == DbKind::kSQLite) {
        // Waits up to ten seconds for a lock, as a server process may be writing the same file.
        auto s = std::make_unique<soci::session>(*soci::factory_sqlite3(),
                                                 "db=\"" + sqlite_path_ + "\" timeout=10");
        *s << "PRAGMA busy_timeout=10000";
        return s;
    }
    auto s = std::make_unique<soci::session>(*soci::factory_postgresql(), pg_dsn_);
    *s << "SET TIME ZONE 'UTC'";
    return s;
}

}  // namespace larkhome::test
