#include "database/db.h"

#include "database/account_store.h"
#include "database/catalogue_store.h"
#include "database/device_store.h"
#include "database/kept_accounts.h"
#include "database/lease.h"
#include "http/blocking.h"
#include "models/models.h"
#include "models/snowflake.h"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <spdlog/spdlog.h>

#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace larkhome::server::database {
namespace {

// Quotes a libpq conninfo value.
std::string QuoteConnValue(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

struct Column {
    const char* name;
    const char* sqlite_def;
    const char* pg_def;
    const char* sqlite_add;  // definition when added to an existing table
    const char* pg_add;
};

struct Index {
    const char* name;
    const char* columns;
    bool unique;
    // Made only once the backfill gave every row its value (old rows may all
    // hold the same empty text until then).
    bool after_backfill = false;
};

struct Table {
    const char* name;
    std::vector<Column> columns;
    std::vector<Index> indexes;
};

// Indexes no statement reads any more (the leading part of one above, one without the
// row id the listing orders end with, a filter's or the folder summary's): dropped, each
// costs every sync a row's entry.
constexpr const char* kRetiredIndexes[] = {"idx_resources_user_id",
                                           "idx_resources_device_id",
                                           "idx_resources_folder",
                                           "idx_resources_user_created",
                                           "idx_resources_user_name",
                                           "idx_resources_user_size",
                                           "idx_resources_user_type_created",
                                           "idx_resources_user_folder_created",
                                           "idx_resources_user_device_created",
                                           "idx_resources_user_type",
                                           "idx_resources_user_folder",
                                           "idx_resources_user_device",
                                           "idx_resources_user_type_created_id",
                                           "idx_resources_user_folder_created_id",
                                           "idx_resources_user_device_created_id",
                                           "idx_resources_user_folder_summary"};

const std::vector<Table>& Schema() {
    static const std::vector<Table> tables = {
        {"users",
         {
             {"id", "INTEGER PRIMARY KEY AUTOINCREMENT", "BIGSERIAL PRIMARY KEY", nullptr, nullptr},
             {"account_uid", "TEXT", "VARCHAR(32)", "TEXT", "VARCHAR(32)"},
             {"username", "TEXT NOT NULL", "VARCHAR(64) NOT NULL", "TEXT NOT NULL DEFAULT ''",
              "VARCHAR(64) NOT NULL DEFAULT ''"},
             {"password_hash", "TEXT NOT NULL", "VARCHAR(255) NOT NULL", "TEXT NOT NULL DEFAULT ''",
              "VARCHAR(255) NOT NULL DEFAULT ''"},
             {"nickname", "TEXT", "VARCHAR(64)", "TEXT", "VARCHAR(64)"},
             {"created_at", "TEXT", "TIMESTAMPTZ", "TEXT", "TIMESTAMPTZ"},
             {"updated_at", "TEXT", "TIMESTAMPTZ", "TEXT", "TIMESTAMPTZ"},
             {"deleted_at", "TEXT", "TIMESTAMPTZ", "TEXT", "TIMESTAMPTZ"},
         },
         {{"idx_users_account_uid", "account_uid", true, true},
          {"idx_users_username", "username", true},
          {"idx_users_deleted_at", "deleted_at", false}}},
        {"devices",
         {
             {"id", "TEXT PRIMARY KEY", "VARCHAR(64) PRIMARY KEY", nullptr, nullptr},
             {"user_id", "INTEGER NOT NULL", "BIGINT NOT NULL", "INTEGER NOT NULL DEFAULT 0",
              "BIGINT NOT NULL DEFAULT 0"},
             {"device_name", "TEXT NOT NULL", "VARCHAR(128) NOT NULL", "TEXT NOT NULL DEFAULT ''",
              "VARCHAR(128) NOT NULL DEFAULT ''"},
             {"device_type", "TEXT NOT NULL", "VARCHAR(32) NOT NULL", "TEXT NOT NULL DEFAULT ''",
              "VARCHAR(32) NOT NULL DEFAULT ''"},
             {"is_online", "BOOLEAN DEFAULT FALSE", "BOOLEAN DEFAULT FALSE", "BOOLEAN DEFAULT FALSE",
              "BOOLEAN DEFAULT FALSE"},
             // The zero time until a tunnel opens.
             {"last_seen_at", "TEXT DEFAULT '0001-01-01T00:00:00.000000Z'",
              "TIMESTAMPTZ DEFAULT '0001-01-01 00:00:00+00'", "TEXT DEFAULT '0001-01-01T00:00:00.000000Z'",
              "TIMESTAMPTZ DEFAULT '0001-01-01 00:00:00+00'"},
             {"created_at", "TEXT", "TIMESTAMPTZ", "TEXT", "TIMESTAMPTZ"},
         },
         {{"idx_devices_user_id", "user_id", false}}},
        {"resources",
         {
             {"id", "TEXT PRIMARY KEY", "VARCHAR(64) PRIMARY KEY", nullptr, nullptr},
             {"user_id", "INTEGER NOT NULL", "BIGINT NOT NULL", "INTEGER NOT NULL DEFAULT 0",
              "BIGINT NOT NULL DEFAULT 0"},
             {"device_id", "TEXT NOT NULL", "VARCHAR(64) NOT NULL", "TEXT NOT NULL DEFAULT ''",
              "VARCHAR(64) NOT NULL DEFAULT ''"},
             {"name", "TEXT NOT NULL", "VARCHAR(255) NOT NULL", "TEXT NOT NULL DEFAULT ''",
              "VARCHAR(255) NOT NULL DEFAULT ''"},
             {"folder", "TEXT", "VARCHAR(255)", "TEXT", "VARCHAR(255)"},
             {"type", "TEXT NOT NULL", "VARCHAR(32) NOT NULL", "TEXT NOT NULL DEFAULT ''",
              "VARCHAR(32) NOT NULL DEFAULT ''"},
             {"path", "TEXT NOT NULL", "VARCHAR(1024) NOT NULL", "TEXT NOT NULL DEFAULT ''",
              "VARCHAR(1024) NOT NULL DEFAULT ''"},
             {"size", "INTEGER", "BIGINT", "INTEGER", "BIGINT"},
             {"mime_type", "TEXT", "VARCHAR(128)", "TEXT", "VARCHAR(128)"},
             {"duration", "INTEGER", "BIGINT", "INTEGER", "BIGINT"},
             {"thumbnail", "TEXT", "TEXT", "TEXT", "TEXT"},
             {"created_at", "TEXT", "TIMESTAMPTZ", "TEXT", "TIMESTAMPTZ"},
             {"updated_at", "TEXT", "TIMESTAMPTZ", "TEXT", "TIMESTAMPTZ"},
         },
         // Every statement on resources names the account (or the id): each
         // index leads with user_id. One per listing order, each ending with
         // the row id as the orders do, so a page is read from an index
         // instead of sorting every row of the account; a sync writes each of
         // them for every row it changes. None by a filter's value: filtered
         // pages come from the kept copy, and such indexes (with the folder
         // summary's) more than doubled a re-sync of 100k rows.
         {{"idx_resources_user_created_id", "user_id, created_at DESC, id", false},
          {"idx_resources_user_name_id", "user_id, lower(name), id", false},
          {"idx_resources_user_size_id", "user_id, size DESC, id", false}}},
    };
    return tables;
}

bool TableExists(soci::session& sql, Backend backend, const std::string& table) {
    long long n = 0;
    if (backend == Backend::kSQLite) {
        sql << "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = :t", soci::use(table),
            soci::into(n);
    } else {
        sql << "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() "
               "AND table_name = :t",
            soci::use(table), soci::into(n);
    }
    return n > 0;
}

bool ColumnExists(soci::session& sql, Backend backend, const std::string& table, const std::string& column) {
    long long n = 0;
    if (backend == Backend::kSQLite) {
        sql << "SELECT COUNT(*) FROM pragma_table_info(:t) WHERE name = :c", soci::use(table, "t"),
            soci::use(column, "c"), soci::into(n);
    } else {
        sql << "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema() "
               "AND table_name = :t AND column_name = :c",
            soci::use(table, "t"), soci::use(column, "c"), soci::into(n);
    }
    return n > 0;
}

// Marks passed as a statement's text: the work ends, or begins.
constexpr const char* kWorkEnds = "\x01";
constexpr const char* kWorkBegins = "\x02";

// Remembers the SQL text of the session's latest statement (never its values)
// and times each statement from its start until the next one starts or the
// work ends: a slow one is reported with its own time and text.
class LastStatementLogger : public soci::logger_impl {
public:
    void start_query(std::string const& query) override {
        const auto now = std::chrono::steady_clock::now();
        // Whatever ran before work began (outside any, idle since) is not timed.
        if (query != kWorkBegins && running_ && now - started_ > kSlowStatement) {
            try {
                ReportSlowStatement(now - started_, last_);
            } catch (...) {}
        }
        running_ = false;
        if (query == kWorkEnds || query == kWorkBegins) return;
        last_ = query;
        started_ = now;
        running_ = true;
    }
    [[nodiscard]] std::string get_last_query() const override { return last_; }

private:
    [[nodiscard]] logger_impl* do_clone() const override { return new LastStatementLogger(); }
    std::string last_;
    std::chrono::steady_clock::time_point started_;
    bool running_ = false;
};

std::shared_ptr<spdlog::logger> StatementLog() {
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (auto existing = spdlog::get("larkhome-sql")) return existing;
    auto logger = spdlog::stdout_logger_mt("larkhome-sql");
    logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
    logger->flush_on(spdlog::level::trace);
    return logger;
}

// SQLite's memory statistics put one global mutex around every allocation of
// every connection; the relay never reads them. Only possible before the
// library's first use, so before the first connection opens.
void TurnOffSqliteMemoryStatistics() {
    static std::once_flag once;
    std::call_once(once, [] { (void)sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

void OpenSqliteConnection(soci::session& s, const std::string& file) {
    TurnOffSqliteMemoryStatistics();
    s.open(*soci::factory_sqlite3(), "db=\"" + file + "\" timeout=10");
    s.set_logger(new LastStatementLogger());
    // WAL lets readers go on while one writer writes; the busy timeout makes a
    // second writer wait instead of failing at once.
    std::string mode;
    s << "PRAGMA journal_mode=WAL", soci::into(mode);
    s << "PRAGMA busy_timeout=10000";
    s << "PRAGMA synchronous=NORMAL";
    s << "PRAGMA foreign_keys=OFF";
    // ANALYZE samples this many rows per index, so it stays short on a big catalogue.
    s << "PRAGMA analysis_limit=2000";
}

void OpenPostgresConnection(soci::session& s, const std::string& dsn) {
    s.open(*soci::factory_postgresql(), dsn);
    s.set_logger(new LastStatementLogger());
    s << "SET TIME ZONE 'UTC'";
    // libpq prints the server's notices to stderr: "already exists, skipping" for
    // every table and index at each start. Warnings are still printed.
    s << "SET client_min_messages = warning";
}

}  // namespace

std::string ErrorText(const std::exception& e) {
    std::string raw;
    if (const auto* soci_error = dynamic_cast<const soci::soci_error*>(&e)) {
        raw = soci_error->get_error_message();
    } else {
        raw = e.what();
    }
    std::string out;
    for (char ch : raw) {
        if (ch == '\n' || ch == '\r' || ch == '\t') {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(ch);
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.empty()) out = "unknown error";
    return out;
}

void ReportFailedStatement(const std::string& error, const std::string& statement) {
    StatementLog()->warn("❌ SQL 执行失败: {} [{}]", error, statement);
}

void ReportSlowStatement(std::chrono::steady_clock::duration took, const std::string& statement) {
    StatementLog()->warn("⚠️ 慢 SQL ({:.1f}ms > {}ms): {}",
                         std::chrono::duration<double, std::milli>(took).count(), kSlowStatement.count(),
                         statement);
}

void BeginStatements(soci::session& sql) { sql.log_query(kWorkBegins); }

void EndStatements(soci::session& sql) { sql.log_query(kWorkEnds); }

std::string LastStatement(soci::session& sql) {
    try {
        return sql.get_last_query();
    } catch (...) {
        return {};
    }
}

Database::Database(Backend backend, std::size_t pool_size, std::int64_t node_id,
                   http::BlockingPool* background)
    : backend_(backend),
      pool_size_(pool_size),
      pool_(std::make_unique<soci::connection_pool>(pool_size)),
      accounts_(std::make_unique<AccountStore>(*this)),
      devices_(std::make_unique<DeviceStore>(*this)),
      catalogue_(std::make_unique<CatalogueStore>(*this)),
      kept_(std::make_unique<KeptAccounts>(backend == Backend::kSQLite, pool_size)),
      account_numbers_(std::make_unique<models::SnowflakeGenerator>(node_id)),
      background_(background) {
    for (std::size_t i = 0; i < pool_size; ++i) caches_.push_back(std::make_unique<StatementCache>());
}

Database::~Database() {
    closing_ = true;
    // Nothing heard is passed on while the members go.
    kept_->StopListening();
    // Joined outside the lock: work running there may ask for more, which is
    // dropped now, as is work not yet started.
    std::unique_ptr<http::BlockingPool> own;
    {
        std::lock_guard lock(own_background_mu_);
        own = std::move(own_background_);
    }
    if (own) {
        own->stop();
        own->join();
    }
}

void Database::InBackground(std::function<void(Database&)> work) {
    std::weak_ptr<Database> weak = weak_from_this();
    if (background_ && !weak.expired()) {
        asio::post(*background_, [weak, work = std::move(work)] {
            if (auto db = weak.lock()) work(*db);
        });
        return;
    }
    // Joined in the destructor before any member goes: `this` outlives the work.
    std::lock_guard lock(own_background_mu_);
    if (closing_) return;
    if (!own_background_) own_background_ = std::make_unique<http::BlockingPool>(1);
    asio::post(*own_background_, [this, work = std::move(work)] { work(*this); });
}

void Database::AnalyzeCatalogueSoon() {
    if (analyze_pending_.exchange(true)) return;
    auto work = [](Database& db) {
        db.analyze_pending_ = false;
        try {
            Run(db, [](Lease& lease) { AnalyzeCatalogue(lease.sql(), true); });
        } catch (const std::exception&) {
            // Only the planner's estimates; the failure is already logged.
        }
    };
    std::weak_ptr<Database> weak = weak_from_this();
    if (weak.expired() || !background_) {
        work(*this);
        return;
    }
    asio::post(*background_, [weak, work] {
        if (auto db = weak.lock()) work(*db);
    });
}

std::string BuiltInPostgresDSN(const std::string& password) {
    std::string dsn = std::string("host=") + kBuiltInPostgresHost +
                      " user=test dbname=Larkhome port=5432 sslmode=disable connect_timeout=5";
    if (!password.empty()) dsn += " password=" + QuoteConnValue(password);
    return dsn;
}

std::string SqliteFile(const DBConfig& config) {
    return config.sqlite_path.empty() ? std::string("lark_home.db") : config.sqlite_path;
}

namespace {

// PostgreSQL with every pooled connection open, or nullptr with the reason.
std::shared_ptr<Database> OpenPostgres(const DBConfig& config, std::size_t pool_size,
                                       http::BlockingPool* background, std::string& reason) {
    const std::string dsn = config.pg_dsn.empty() ? BuiltInPostgresDSN(config.pg_password) : config.pg_dsn;
    try {
        auto candidate =
            std::make_shared<Database>(Backend::kPostgreSQL, pool_size, config.snowflake_node, background);
        for (std::size_t i = 0; i < pool_size; ++i) {
            soci::session& s = candidate->pool().at(i);
            OpenPostgresConnection(s, dsn);
            if (i == 0) {
                int one = 0;
                s << "SELECT 1", soci::into(one);
            }
        }
        candidate->kept().Listen(dsn);
        spdlog::info("✅ 成功连接至 PostgreSQL 数据库 (Larkhome: host={} user=test dbname=Larkhome)",
                     kBuiltInPostgresHost);
        return candidate;
    } catch (const std::exception& e) {
        reason = ErrorText(e);
        return nullptr;
    }
}

// The SQLite file holds password hashes: it is made 0600 before SQLite opens
// it, and SQLite gives its -wal and -shm files the file's mode. Files an older
// relay left readable to others are narrowed. The folder is the operator's:
// never made (a missing one is reported by the open) nor changed.
void MakeSqliteFilePrivate(const std::string& file) {
    if (file.empty() || file == ":memory:" || file.rfind("file:", 0) == 0) return;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = file + suffix;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) ::chmod(path.c_str(), 0600);
    }
}

std::shared_ptr<Database> OpenSqlite(const DBConfig& config, std::size_t pool_size,
                                     http::BlockingPool* background, const std::string& reason) {
    const std::string file = SqliteFile(config);
    spdlog::warn("⚠️ 未能连接到 PostgreSQL ({})，正在尝试本地 SQLite 存储 ({})...", reason, file);
    std::shared_ptr<Database> db;
    try {
        MakeSqliteFilePrivate(file);
        db = std::make_shared<Database>(Backend::kSQLite, pool_size, config.snowflake_node, background);
        for (std::size_t i = 0; i < pool_size; ++i) OpenSqliteConnection(db->pool().at(i), file);
    } catch (const std::exception& e) {
        throw std::runtime_error("数据库初始化失败: " + ErrorText(e));
    }
    spdlog::info("✅ 已切换至本地 SQLite 数据存储 ({})", file);
    return db;
}

// Brings the tables up to date; throws with the step's wrapped reason.
void PrepareTables(Database& db) {
    soci::session sql(db.pool());
    try {
        Migrate(sql, db.backend());
    } catch (const std::exception& e) {
        throw std::runtime_error("数据表迁移失败: " + ErrorText(e));
    }
    try {
        BackfillAccountUIDs(sql, db.account_numbers());
    } catch (const std::exception& e) {
        throw std::runtime_error("补齐用户雪花 ID 失败: " + ErrorText(e));
    }
    try {
        FinishMigration(sql);
    } catch (const std::exception& e) {
        throw std::runtime_error("数据表迁移失败: " + ErrorText(e));
    }
    try {
        AnalyzeCatalogue(sql, false);
    } catch (const std::exception& e) {
        // Only the planner's estimates: the relay works without them.
        ReportFailedStatement(ErrorText(e), LastStatement(sql));
    }
}

}  // namespace

std::shared_ptr<Database> InitDB(const DBConfig& config, http::BlockingPool* background) {
    // The blocking pool's threads borrow these; more than 8 only crowds the server.
    const std::size_t pool_size =
        config.pool_size ? config.pool_size : std::min<std::size_t>(http::DefaultBlockingPoolSize(), 8);
    std::shared_ptr<Database> db;
    std::string reason = "已配置 USE_SQLITE=1";
    if (!config.use_sqlite) db = OpenPostgres(config, pool_size, background, reason);
    if (!db) db = OpenSqlite(config, pool_size, background, reason);
    PrepareTables(*db);
    return db;
}

namespace {

void CreateIndexes(soci::session& sql, bool after_backfill) {
    for (const Table& table : Schema()) {
        for (const Index& index : table.indexes) {
            if (index.after_backfill != after_backfill) continue;
            sql << std::string("CREATE ") + (index.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                       index.name + " ON " + table.name + " (" + index.columns + ")";
        }
    }
}

}  // namespace

void FinishMigration(soci::session& sql) { CreateIndexes(sql, true); }

std::string AccountRevisionQuery(const std::string& account) {
    // Both databases' SQL (SQLite has no GREATEST).
    return "SELECT CASE WHEN r.n <> COALESCE(s.n, -1) THEN r.n WHEN COALESCE(w.n, 0) > COALESCE(a.n, 0) "
           "THEN w.n ELSE COALESCE(a.n, 0) END FROM catalogue_revision r "
           "LEFT JOIN catalogue_account_revision s ON s.user_id = -1 "
           "LEFT JOIN catalogue_account_revision w ON w.user_id = 0 "
           "LEFT JOIN catalogue_account_revision a ON a.user_id = " +
           account + " WHERE r.id = 1";
}

namespace {

// The catalogue's revision as the database holds it: one row whose `n` every
// committed change of `resources` raises, whichever process made it, so kept
// results are checked against it instead of trusted for a while. PostgreSQL
// raises it by a statement trigger, so writes from outside the relay count too;
// SQLite has row triggers only, which doubled a 100k sync, so there the
// stores' own writes raise it (RaiseCatalogueRevision).
//
// Each raise also stamps the account it changed (catalogue_account_revision:
// user_id -> the revision of its last change; 0 stands for every account, -1
// holds the last stamped revision), so a write of one account leaves the kept
// results of the others current, in every relay process. A raise that
// stamped nothing (`n` moved past the -1 row) counts as a change of every
// account. On PostgreSQL the trigger stamps the account the writing store
// named for its transaction (the setting larkhome.catalogue_account), every
// account when none did.
void CreateCatalogueRevision(soci::session& sql, Backend backend) {
    sql << "CREATE TABLE IF NOT EXISTS catalogue_revision (id INTEGER PRIMARY KEY CHECK (id = 1), n BIGINT NOT NULL)";
    sql << "INSERT INTO catalogue_revision (id, n) VALUES (1, 0) ON CONFLICT (id) DO NOTHING";
    sql << "CREATE TABLE IF NOT EXISTS catalogue_account_revision (user_id BIGINT PRIMARY KEY, n BIGINT NOT NULL)";
    sql << "INSERT INTO catalogue_account_revision (user_id, n) SELECT -1, n FROM catalogue_revision "
           "WHERE id = 1 ON CONFLICT (user_id) DO NOTHING";
    if (backend == Backend::kSQLite) return;
    long long have = 0;
    // Made again where an older set-up's function also sent a notification,
    // which no relay listens for now.
    sql << "SELECT COUNT(*) FROM pg_proc p JOIN pg_namespace s ON s.oid = p.pronamespace "
           "WHERE p.proname = 'catalogue_revision_raise_for' AND s.nspname = current_schema() "
           "AND p.prosrc NOT LIKE '%pg_notify%'",
        soci::into(have);
    if (have == 0) {
        // The tables are found by the schema path of the set-up, whoever writes.
        sql << "CREATE OR REPLACE FUNCTION catalogue_revision_raise_for(account BIGINT) RETURNS BIGINT "
               "LANGUAGE plpgsql SET search_path FROM CURRENT AS $$ "
               "DECLARE v BIGINT; s BIGINT; "
               "BEGIN "
               "UPDATE catalogue_revision SET n = n + 1 WHERE id = 1 RETURNING n INTO v; "
               "SELECT n INTO s FROM catalogue_account_revision WHERE user_id = -1; "
               "IF account <> 0 AND s IS DISTINCT FROM v - 1 THEN "
               "INSERT INTO catalogue_account_revision (user_id, n) VALUES (0, v) "
               "ON CONFLICT (user_id) DO UPDATE SET n = excluded.n; "
               "END IF; "
               "INSERT INTO catalogue_account_revision (user_id, n) VALUES (account, v), (-1, v) "
               "ON CONFLICT (user_id) DO UPDATE SET n = excluded.n; "
               "RETURN v; "
               "END $$";
        sql << "CREATE OR REPLACE FUNCTION catalogue_revision_raise() RETURNS trigger LANGUAGE plpgsql "
               "SET search_path FROM CURRENT AS "
               "$$ BEGIN PERFORM catalogue_revision_raise_for(COALESCE(NULLIF(current_setting("
               "'larkhome.catalogue_account', true), '')::BIGINT, 0)); RETURN NULL; END $$";
    }
    sql << "SELECT COUNT(*) FROM pg_trigger WHERE tgname = 'resources_revision' "
           "AND tgrelid = 'resources'::regclass",
        soci::into(have);
    if (have > 0) return;
    sql << "CREATE TRIGGER resources_revision AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON resources "
           "FOR EACH STATEMENT EXECUTE FUNCTION catalogue_revision_raise()";
}

// Every committed change of `users` or `devices`, whoever made it, tells the
// relay processes listening on this database to drop the account rows and
// device lists they keep (kept_accounts.h). One notification per transaction:
// the server folds equal ones.
void CreateAccountNotifications(soci::session& sql) {
    long long have = 0;
    sql << "SELECT COUNT(*) FROM pg_trigger WHERE tgname = 'accounts_notify' "
           "AND tgrelid IN ('users'::regclass, 'devices'::regclass)",
        soci::into(have);
    if (have == 2) return;
    sql << "CREATE OR REPLACE FUNCTION larkhome_accounts_notify() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN PERFORM pg_notify('larkhome_accounts', ''); RETURN NULL; END $$";
    for (const char* table : {"users", "devices"}) {
        long long found = 0;
        // Bound by name: the statement runs once the whole expression is
        // over, after a temporary would be gone.
        const std::string name = table;
        sql << "SELECT COUNT(*) FROM pg_trigger WHERE tgname = 'accounts_notify' AND tgrelid = to_regclass(:t)",
            soci::use(name, "t"), soci::into(found);
        if (found > 0) continue;
        sql << std::string(
                   "CREATE TRIGGER accounts_notify AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON ") +
                   table + " FOR EACH STATEMENT EXECUTE FUNCTION larkhome_accounts_notify()";
    }
}

}  // namespace

void Migrate(soci::session& sql, Backend backend) {
    const bool lite = backend == Backend::kSQLite;
    for (const Table& table : Schema()) {
        const std::string name = table.name;
        if (!TableExists(sql, backend, name)) {
            std::string ddl = "CREATE TABLE IF NOT EXISTS " + name + " (";
            for (std::size_t i = 0; i < table.columns.size(); ++i) {
                const Column& c = table.columns[i];
                if (i) ddl += ", ";
                ddl += std::string(c.name) + " " + (lite ? c.sqlite_def : c.pg_def);
            }
            ddl += ")";
            sql << ddl;
        } else {
            for (const Column& c : table.columns) {
                if (!c.sqlite_add || ColumnExists(sql, backend, name, c.name)) continue;
                sql << "ALTER TABLE " + name + " ADD COLUMN " + c.name + " " +
                           (lite ? c.sqlite_add : c.pg_add);
            }
        }
    }
    for (const std::string index : kRetiredIndexes) {
        long long found = 0;
        sql << (lite
                    ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = :n"
                    : "SELECT COUNT(*) FROM pg_indexes WHERE indexname = :n AND schemaname = current_schema()"),
            soci::use(index, "n"), soci::into(found);
        if (found > 0) sql << "DROP INDEX " + index;
    }
    CreateIndexes(sql, false);
    CreateCatalogueRevision(sql, backend);
    // A table an older relay kept for other relay processes; none reads it now.
    sql << "DROP TABLE IF EXISTS search_copies";
    if (backend == Backend::kPostgreSQL) CreateAccountNotifications(sql);
}

void RaiseCatalogueRevision(soci::session& sql, std::uint64_t account) {
    const long long a = static_cast<long long>(account);
    if (sql.get_backend_name() == "postgresql") {
        const std::string named = account ? std::to_string(account) : std::string();
        long long n = 0;
        sql << "SELECT set_config('larkhome.catalogue_account', :a, true)", soci::use(named, "a");
        sql << "SELECT catalogue_revision_raise_for(:a)", soci::use(a, "a"), soci::into(n);
        return;
    }
    // As the function above does on PostgreSQL.
    sql << "UPDATE catalogue_revision SET n = n + 1 WHERE id = 1";
    long long n = 0, stamped = -1;
    soci::indicator ind = soci::i_ok;
    sql << "SELECT n FROM catalogue_revision WHERE id = 1", soci::into(n);
    sql << "SELECT n FROM catalogue_account_revision WHERE user_id = -1", soci::into(stamped, ind);
    const auto stamp = [&](long long who) {
        sql << "INSERT INTO catalogue_account_revision (user_id, n) VALUES (:u, :n) "
               "ON CONFLICT (user_id) DO UPDATE SET n = excluded.n",
            soci::use(who, "u"), soci::use(n, "n");
    };
    if (a != 0 && (!sql.got_data() || ind != soci::i_ok || stamped != n - 1)) stamp(0);
    stamp(a);
    stamp(-1);
}

void BackfillAccountUIDs(soci::session& sql, models::SnowflakeGenerator& ids) {
    struct Pending {
        long long id;
        std::string username;
    };
    std::vector<Pending> pending;
    {
        long long id = 0;
        std::string username;
        soci::indicator ind = soci::i_ok;
        soci::statement st = (sql.prepare << "SELECT id, username FROM users WHERE account_uid IS NULL "
                                             "OR account_uid = '' ORDER BY id ASC",
                              soci::into(id), soci::into(username, ind));
        st.execute();
        while (st.fetch()) pending.push_back({id, ind == soci::i_ok ? username : std::string()});
    }
    for (const Pending& p : pending) {
        const std::string uid = ids.NextText();
        const std::string now = models::Timestamp::Now().ToStorage();
        sql << "UPDATE users SET account_uid = :a, updated_at = :t WHERE id = :id", soci::use(uid, "a"),
            soci::use(now, "t"), soci::use(p.id, "id");
        spdlog::info("🆔 已为老用户补齐雪花 ID: UserID={} ({}) -> {}", p.id, p.username, uid);
    }
}

void AnalyzeCatalogue(soci::session& sql, bool vacuum) {
    // On PostgreSQL a vacuum also marks the pages all-visible, so counting a
    // catalogue reads its index alone instead of every row.
    if (vacuum && sql.get_backend_name() == "postgresql") {
        sql << "VACUUM (ANALYZE) resources";
    } else {
        sql << "ANALYZE resources";
    }
}

}  // namespace larkhome::server::database
