#pragma once
// Database start-up (PostgreSQL first, SQLite as the fallback), the table
// update and the account-number backfill, and the handle whose stores
// (accounts, devices, catalogue) hold every statement of the relay.
// Every statement is bound; SQL text is only ever assembled from fixed strings.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace soci {
class connection_pool;
class session;
}  // namespace soci

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace larkhome::server::http {
using BlockingPool = boost::asio::thread_pool;  // http/blocking.h
}  // namespace larkhome::server::http

namespace larkhome::server::models {
class SnowflakeGenerator;
}  // namespace larkhome::server::models

namespace larkhome::server::database {

enum class Backend { kSQLite, kPostgreSQL };

class AccountStore;
class DeviceStore;
class CatalogueStore;
class KeptAccounts;
class StatementCache;

// A failed store operation; what() is the database's own text (ErrorText).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Database : public std::enable_shared_from_this<Database> {
public:
    // `node_id`: of the account numbers this handle makes. `background`: where
    // AnalyzeCatalogueSoon runs (nullptr = at once, on the caller's thread).
    Database(Backend backend, std::size_t pool_size, std::int64_t node_id = 1,
             http::BlockingPool* background = nullptr);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Backend backend() const { return backend_; }
    std::size_t pool_size() const { return pool_size_; }
    soci::connection_pool& pool() { return *pool_; }
    // The prepared statements kept for the pooled connection at `position`.
    StatementCache& cache(std::size_t position) { return *caches_.at(position); }

    // The stores: blocking, thread-safe; failures throw Error.
    AccountStore& accounts() { return *accounts_; }
    DeviceStore& devices() { return *devices_; }
    CatalogueStore& catalogue() { return *catalogue_; }
    // The guard's account rows and the device lists kept between requests (kept_accounts.h).
    KeptAccounts& kept() { return *kept_; }
    // New account numbers (snowflake ids); thread-safe.
    models::SnowflakeGenerator& account_numbers() { return *account_numbers_; }

    // Refreshes the planner's picture of the catalogue (AnalyzeCatalogue with
    // a vacuum) on the background pool, after the caller's own work (at once
    // when this handle has no pool or is not shared).
    // One at a time; failures are only logged. Never blocks.
    void AnalyzeCatalogueSoon();
    // Runs `work(*this)` soon on the background pool, or on a thread of this
    // handle's own when it has none or is not shared; never on the caller's
    // thread. `work` catches its own exceptions. Never blocks.
    void InBackground(std::function<void(Database&)> work);
    // True once the handle is closing: long background work may stop early.
    bool closing() const { return closing_.load(std::memory_order_relaxed); }

private:
    Backend backend_;
    std::size_t pool_size_;
    std::unique_ptr<soci::connection_pool> pool_;
    std::vector<std::unique_ptr<StatementCache>> caches_;
    std::unique_ptr<AccountStore> accounts_;
    std::unique_ptr<DeviceStore> devices_;
    std::unique_ptr<CatalogueStore> catalogue_;
    std::unique_ptr<KeptAccounts> kept_;
    std::unique_ptr<models::SnowflakeGenerator> account_numbers_;
    http::BlockingPool* background_;
    std::atomic<bool> analyze_pending_{false};
    // Made on first use; stopped and joined first when the handle closes.
    std::mutex own_background_mu_;
    std::unique_ptr<http::BlockingPool> own_background_;
    std::atomic<bool> closing_{false};
};

struct DBConfig {
    std::string pg_dsn;               // PG_DSN; "" = the built-in connection string
    std::string pg_password;          // PG_PASSWORD: added to the built-in connection string
    bool use_sqlite = false;          // USE_SQLITE == "1"
    std::string sqlite_path;          // SQLITE_PATH; "" = "lark_home.db"
    std::int64_t snowflake_node = 1;  // SNOWFLAKE_NODE_ID, as ParseSnowflakeNodeID reads it
    std::size_t pool_size = 0;        // 0 = min(8, the default blocking pool's size)
};

// The built-in PostgreSQL connection string with this password ("" = none;
// no password is written in the source).
std::string BuiltInPostgresDSN(const std::string& password);
inline constexpr const char* kBuiltInPostgresHost = "127.0.0.1";
// The SQLite file InitDB falls back to for this configuration.
std::string SqliteFile(const DBConfig& config);

// The database's own error text for replies and logs: the driver's message
// without the statement and its bound values (which may hold a password hash),
// on one line.
std::string ErrorText(const std::exception& e);

// Opens, updates and prepares the database. `background` runs the catalogue's
// statistics refresh (nullptr = at once). Throws std::runtime_error whose text
// is the wrapped reason ("数据库初始化失败: ...", "数据表迁移失败: ...",
// "补齐用户雪花 ID 失败: ...").
std::shared_ptr<Database> InitDB(const DBConfig& config, http::BlockingPool* background = nullptr);

// Creates missing tables, columns and indexes; drops nothing.
void Migrate(soci::session& sql, Backend backend);
// Indexes that need the backfill first (the unique account number).
void FinishMigration(soci::session& sql);
// Raises the catalogue's stored revision, stamped on `account` (0: any
// account's rows may change, every kept result expires); the first statement
// of every transaction of the stores that changes `resources`, so concurrent
// writers on PostgreSQL queue on its row instead of deadlocking on each
// other's. There the transaction's later statements stamp the same account.
void RaiseCatalogueRevision(soci::session& sql, std::uint64_t account = 0);
// A query of one row and column: the revision an account's kept results are
// checked against, the last stamped on it or on every account, or the
// stored revision when a raise stamped nothing. `account` is the
// statement's placeholder for the account.
std::string AccountRevisionQuery(const std::string& account);
// Gives every account without a number one of `ids`.
void BackfillAccountUIDs(soci::session& sql, models::SnowflakeGenerator& ids);
// Refreshes the planner's statistics of the catalogue (bounded work on SQLite;
// on PostgreSQL with a vacuum when `vacuum`). Outside any transaction.
void AnalyzeCatalogue(soci::session& sql, bool vacuum);

// Statements slower than this are reported on standard output.
inline constexpr std::chrono::milliseconds kSlowStatement{200};
// The database layer's own warnings (failed and slow statements) on standard
// output; `statement` is SQL text only, never bound values.
void ReportFailedStatement(const std::string& error, const std::string& statement);
void ReportSlowStatement(std::chrono::steady_clock::duration took, const std::string& statement);
std::string LastStatement(soci::session& sql);
// A connection's statements are timed each from its start until the next one
// starts or the work ends (the caller's own work between two statements counts
// to the first); one slower than kSlowStatement is reported. Work begins
// (what ran before is not timed) and ends (the last statement is looked at)
// with these; Run calls both.
void BeginStatements(soci::session& sql);
void EndStatements(soci::session& sql);

}  // namespace larkhome::server::database
