#pragma once
// Database start-up (PostgreSQL first, SQLite as the fallback), the table
// update, the account-number backfill, and the statements shared by handlers.
// Every statement is bound; SQL text is only ever assembled from fixed strings.
#include "models/models.h"

#include <soci/soci.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkhome::server::database {

enum class Backend { kSQLite, kPostgreSQL };

class Database {
public:
    Database(Backend backend, std::size_t pool_size);
    Backend backend() const { return backend_; }
    soci::connection_pool& pool() { return pool_; }
    std::size_t pool_size() const { return pool_size_; }

private:
    Backend backend_;
    std::size_t pool_size_;
    soci::connection_pool pool_;
};

struct DBConfig {
    std::string pg_dsn;       // PG_DSN; "" = the built-in connection string
    bool use_sqlite = false;  // USE_SQLITE == "1"
    std::string sqlite_path;  // SQLITE_PATH; "" = "lark_home.db"
    std::size_t pool_size = 0;  // 0 = the blocking pool's size
};
DBConfig DBConfigFromEnv();

// The built-in PostgreSQL connection string; its password comes from env
// PG_PASSWORD (no password in the source).
std::string BuiltInPostgresDSN();
inline constexpr const char* kBuiltInPostgresHost = "127.0.0.1";
// The SQLite file InitDB falls back to for this configuration.
std::string SqliteFile(const DBConfig& config);

// The database's own error text for replies and logs: the driver's message
// without the statement and its bound values (which may hold a password hash),
// on one line.
std::string ErrorText(const std::exception& e);

// Opens, updates and prepares the database and stores it as the process-wide
// handle. Throws std::runtime_error whose text is the wrapped reason
// ("数据库初始化失败: ...", "数据表迁移失败: ...", "补齐用户雪花 ID 失败: ...").
std::shared_ptr<Database> InitDB(const DBConfig& config);
std::shared_ptr<Database> InitDB();

// The handle InitDB stored.
Database& DB();
void SetDB(std::shared_ptr<Database> db);

// Creates missing tables, columns and indexes; drops nothing.
void Migrate(soci::session& sql, Backend backend);
// Indexes that need the backfill first (the unique account number).
void FinishMigration(soci::session& sql);
void backfillAccountUIDs(soci::session& sql);

// Statements slower than this are reported on standard output.
inline constexpr std::chrono::milliseconds kSlowStatement{200};
// The database layer's own warnings (failed and slow statements) on standard
// output; `statement` is SQL text only, never bound values.
void ReportFailedStatement(const std::string& error, const std::string& statement);
void ReportSlowStatement(std::chrono::steady_clock::duration took, const std::string& statement);
std::string LastStatement(soci::session& sql);

// Borrows a connection of the process-wide handle for `work(session)`, and
// reports a failed or slow statement. Call it on the blocking pool
// (http::RunBlocking); exceptions pass through.
template <class F>
auto WithSession(F&& work) -> decltype(work(std::declval<soci::session&>())) {
    soci::session sql(DB().pool());
    const auto started = std::chrono::steady_clock::now();
    try {
        if constexpr (std::is_void_v<decltype(work(sql))>) {
            work(sql);
            const auto took = std::chrono::steady_clock::now() - started;
            if (took > kSlowStatement) ReportSlowStatement(took, LastStatement(sql));
        } else {
            auto result = work(sql);
            const auto took = std::chrono::steady_clock::now() - started;
            if (took > kSlowStatement) ReportSlowStatement(took, LastStatement(sql));
            return result;
        }
    } catch (const std::exception& e) {
        ReportFailedStatement(ErrorText(e), LastStatement(sql));
        throw;
    }
}

// ---- accounts -------------------------------------------------------------
std::optional<models::User> FindActiveUserByUsername(soci::session& sql, const std::string& username);
std::optional<models::User> FindActiveUserByID(soci::session& sql, std::uint64_t id);
long long CountActiveUsersByID(soci::session& sql, std::uint64_t id);
// Runs BeforeCreate, sets the times, inserts and fills in ID. Throws soci::soci_error.
void CreateUser(soci::session& sql, models::User& user);
// Resources, devices and the account row itself, in one transaction.
void DeleteUserCompletely(soci::session& sql, std::uint64_t id);

// ---- catalogue rows ---------------------------------------------------------
// Column list matching ResourceRow / DeviceRow.
inline constexpr const char* kResourceColumns =
    "id, user_id, device_id, name, folder, type, path, size, mime_type, duration, thumbnail, "
    "created_at, updated_at";
inline constexpr const char* kDeviceColumns =
    "id, user_id, device_name, device_type, CASE WHEN is_online THEN 1 ELSE 0 END, last_seen_at, created_at";

// Into-buffers for one row of kResourceColumns, for statement-based fetch loops.
struct ResourceRow {
    std::string id, device_id, name, folder, type, path, mime_type, thumbnail, created_at, updated_at;
    long long user_id = 0, size = 0, duration = 0;
    soci::indicator ind[13] = {};
    void Exchange(soci::statement& st);
    models::Resource Take() const;
};
struct DeviceRow {
    std::string id, device_name, device_type, last_seen_at, created_at;
    long long user_id = 0;
    int is_online = 0;
    soci::indicator ind[7] = {};
    void Exchange(soci::statement& st);
    models::Device Take() const;
};

// A value to bind, by name, for statements assembled at run time.
struct Bind {
    std::string name;
    std::string text;
    long long number = 0;
    bool is_number = false;
    static Bind Text(std::string name, std::string value) { return {std::move(name), std::move(value), 0, false}; }
    static Bind Number(std::string name, long long value) { return {std::move(name), {}, value, true}; }
};
// Binds each value to its ":name" in the statement (before prepare).
void BindAll(soci::statement& st, std::vector<Bind>& binds);

}  // namespace larkhome::server::database
