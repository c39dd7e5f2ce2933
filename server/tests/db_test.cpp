// Database start-up, table update, backfill and account statements, on a
// SQLite file and on the test PostgreSQL.
#include "database/account_store.h"
#include "database/db.h"
#include "database/lease.h"
#include "db_fixture.h"

#include <larkhome/testing/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

using namespace larkhome::server;
using larkhome::test::DbKind;

namespace {

// The tests work from two sides: Init goes through the server's own start-up, while tdb_->Open()
// gives a plain session on the same database to prepare rows or look at the tables directly.
class DatabaseTest : public larkhome::test::DbBackendTest {
protected:
    // May be called several times in one test; each call repeats the whole start-up on the same
    // database. The check makes sure that the backend under test was really opened, so a run meant
    // for PostgreSQL cannot pass on SQLite.
    std::shared_ptr<database::Database> Init() {
        auto handle = database::InitDB(Config());
        EXPECT_EQ(handle->backend() == database::Backend::kSQLite, GetParam() == DbKind::kSQLite);
        return handle;
    }
};

// For queries that yield a single number, be it a COUNT or a stored value. SOCI runs the statement
// at the end of the full expression, so n is filled before the return.
long long Count(soci::session& sql, const std::string& query) {
    long long n = 0;
    sql << query, soci::into(n);
    return n;
}

}  // namespace

TEST_P(DatabaseTest, CreatesTablesAndIndexesAndIsIdempotent) {
    Init();
    auto db = Init();  // a second start finds everything in place
    auto sql = tdb_->Open();
    for (const char* table : {"users", "devices", "resources"}) {
        EXPECT_EQ(Count(*sql, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // One stored catalogue revision, and on PostgreSQL one trigger raising it.
    EXPECT_EQ(Count(*sql, "SELECT COUNT(*) FROM catalogue_revision"), 1);
    if (GetParam() == DbKind::kPostgreSQL) {
        EXPECT_EQ(Count(*sql,
                        "SELECT COUNT(*) FROM pg_trigger WHERE tgname = 'resources_revision' "
                        "AND tgrelid = 'resources'::regclass"),
                  1);
        // The table was just counted as empty, so the DELETE below touches no row. The revision
        // must still rise by one, which means the trigger fires per statement and not per row.
        const long long before = Count(*sql, "SELECT n FROM catalogue_revision");
        *sql << "DELETE FROM resources";
        EXPECT_EQ(Count(*sql, "SELECT n FROM catalogue_revision"), before + 1);
    }
    // The unique index on username holds.
    models::User a;
    a.Username = "alice";
    a.PasswordHash = "x";
    db->accounts().Create(a);
    models::User b = a;
    // Without this the copy would also repeat the first account's number, and that clash could be
    // what throws instead of the username.
    b.AccountUID.clear();
    EXPECT_THROW(db->accounts().Create(b), database::Error);
}

TEST_P(DatabaseTest, UpgradesOldTablesAndBackfillsAccountNumbersInIdOrder) {
    {
        // The inner block closes this session before start-up changes the same tables. The users
        // table made here has no nickname column, which the upgrade has to add.
        auto sql = tdb_->Open();
        const bool lite = GetParam() == DbKind::kSQLite;
        *sql << std::string("CREATE TABLE users (id ") +
                    (lite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGSERIAL PRIMARY KEY") +
                    ", account_uid TEXT, username TEXT NOT NULL, password_hash TEXT NOT NULL, created_at " +
                    (lite ? "TEXT" : "TIMESTAMPTZ") + ", updated_at " + (lite ? "TEXT" : "TIMESTAMPTZ") +
                    ", deleted_at " + (lite ? "TEXT" : "TIMESTAMPTZ") + ")";
        // Two rows share the empty account number: the unique index waits for the backfill.
        *sql << "INSERT INTO users (account_uid, username, password_hash) VALUES ('', 'old1', 'h')";
        *sql
            << "INSERT INTO users (account_uid, username, password_hash, deleted_at) VALUES ('', 'gone', 'h', "
               "'2024-05-01T00:00:00.000000Z')";
        *sql << "INSERT INTO users (username, password_hash) VALUES ('old2', 'h')";
    }
    // The three rows cover the cases a backfill meets: an empty number, an empty number on a
    // soft-deleted row, and NULL, since the last insert names no account_uid.
    Init();
    auto sql = tdb_->Open();
    std::vector<std::pair<long long, std::string>> rows;
    {
        long long id = 0;
        std::string uid;
        // SOCI throws when it fetches NULL into a plain string without an indicator. With one, a
        // row the backfill missed is collected as "" and fails the check below under its id.
        soci::indicator ind;
        // Each fetch overwrites id and uid, which are bound by reference, so the loop copies them
        // into rows before the next one.
        soci::statement st = (sql->prepare << "SELECT id, account_uid FROM users ORDER BY id", soci::into(id),
                              soci::into(uid, ind));
        st.execute();
        while (st.fetch()) rows.emplace_back(id, ind == soci::i_ok ? uid : "");
    }
    // Stops the test here on a wrong count, because the lines below index rows 0 to 2.
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& [id, uid] : rows) EXPECT_FALSE(uid.empty()) << id;  // the soft-deleted one too
    // Compared as numbers, because as text "9" would sort after "10". Rising numbers show that the
    // backfill went through the rows in id order.
    EXPECT_LT(std::stoull(rows[0].second), std::stoull(rows[1].second));
    EXPECT_LT(std::stoull(rows[1].second), std::stoull(rows[2].second));
    EXPECT_EQ(Count(*sql, "SELECT COUNT(*) FROM catalogue_revision"), 1);
    // Columns added by the upgrade are usable.
    *sql << "UPDATE users SET nickname = 'n' WHERE id = 1";
    // A second start finds nothing to backfill and keeps the numbers.
    Init();
    std::string again;
    *sql << "SELECT account_uid FROM users WHERE id = :id", soci::use(rows[0].first), soci::into(again);
    EXPECT_EQ(again, rows[0].second);
    // The account number is unique once the backfill is done.
    EXPECT_THROW((*sql << "UPDATE users SET account_uid = :a WHERE id = :id", soci::use(rows[0].second),
                  soci::use(rows[1].first)),
                 soci::soci_error);
}

TEST_P(DatabaseTest, AccountStatements) {
    auto db = Init();
    auto& accounts = db->accounts();
    auto sql = tdb_->Open();
    models::User u;
    u.Username = "bob";
    u.PasswordHash = "$2b$10$hash";
    u.Nickname = "Bobby";
    // An account number of blanks counts as missing: Create must replace it with a new one and
    // write that back into u.
    u.AccountUID = "  ";
    accounts.Create(u);
    EXPECT_GT(u.ID, 0u);
    EXPECT_FALSE(u.AccountUID.empty());
    EXPECT_NE(u.AccountUID, "  ");

    auto found = accounts.FindActiveByUsername("bob");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ID, u.ID);
    EXPECT_EQ(found->Nickname, "Bobby");
    EXPECT_EQ(found->CreatedAt.micros, u.CreatedAt.micros);  // microseconds survive the database
    EXPECT_TRUE(accounts.IsActive(u.ID));
    EXPECT_FALSE(accounts.FindActiveByUsername("nobody"));

    const long long uid = static_cast<long long>(u.ID);
    // The account is soft-deleted with plain SQL and its row stays in place, so each lookup below
    // has to respect deleted_at by itself.
    const std::string deleted_at = "2025-01-01T00:00:00.000000Z";
    *sql << "UPDATE users SET deleted_at = :t WHERE id = :id", soci::use(deleted_at), soci::use(uid);
    EXPECT_FALSE(accounts.FindActiveByUsername("bob"));
    EXPECT_FALSE(accounts.FindActiveByID(u.ID));
    EXPECT_FALSE(accounts.IsActive(u.ID));
}

TEST_P(DatabaseTest, DeletingAnAccountRemovesOnlyItsRows) {
    auto db = Init();
    auto sql = tdb_->Open();
    models::User a, b;
    a.Username = "a";
    a.PasswordHash = "h";
    b.Username = "b";
    b.PasswordHash = "h";
    db->accounts().Create(a);
    db->accounts().Create(b);
    for (const auto* user : {&a, &b}) {
        const long long id = static_cast<long long>(user->ID);
        const std::string suffix = std::to_string(id);
        // Deriving the keys from the account id keeps the two accounts apart: id 1 gives "dev1"
        // and "u1_res". They are named variables because soci::use keeps a reference that must
        // live until the statement runs.
        const std::string device = "dev" + suffix, resource = "u" + suffix + "_res";
        *sql
            << "INSERT INTO devices (id, user_id, device_name, device_type, is_online, last_seen_at, created_at) "
               "VALUES (:d, :u, 'pc', 'pc', FALSE, '0001-01-01T00:00:00.000000Z', '2025-01-01T00:00:00.000000Z')",
            soci::use(device, "d"), soci::use(id, "u");
        *sql << "INSERT INTO resources (id, user_id, device_id, name, type, path, size) "
                "VALUES (:r, :u, :d, 'n', 'audio', '/p', 1)",
            soci::use(resource, "r"), soci::use(id, "u"), soci::use(device, "d");
    }
    // Each table held two rows, one per account. A count of 1 shows that something was removed but
    // not everything, and the last check shows that the remaining user is b.
    db->accounts().DeleteCompletely(a.ID);
    EXPECT_EQ(Count(*sql, "SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(Count(*sql, "SELECT COUNT(*) FROM devices"), 1);
    EXPECT_EQ(Count(*sql, "SELECT COUNT(*) FROM resources"), 1);
    EXPECT_TRUE(db->accounts().FindActiveByID(b.ID));
}

// A slow statement is reported with its own time and text. The work around it
// is not: the caller's own before the first statement, and the statements
// after it, which before were reported with the whole work's time.
TEST_P(DatabaseTest, ASlowStatementIsReportedWithItsOwnTime) {
    using namespace std::chrono_literals;
    auto db = Init();
    // On SQLite the slow statement waits for the write lock another connection holds.
    const std::string slow = lite() ? "BEGIN IMMEDIATE" : "SELECT pg_sleep(0.3)";
    auto holder = tdb_->Open();
    // Taken before the thread starts, so the thread's own BEGIN IMMEDIATE is bound to find the
    // lock held.
    if (lite()) *holder << "BEGIN IMMEDIATE";
    std::atomic<bool> started{false};
    ::testing::internal::CaptureStdout();
    std::thread work([&] {
        database::Run(*db, [&](database::Lease& lease) {
            // 250 ms is over the 200 ms limit on purpose: if this pause were charged to SELECT 1,
            // a second line would be reported.
            std::this_thread::sleep_for(250ms);  // the caller's own work, before any statement
            lease.sql() << "SELECT 1";
            // Set right before the slow statement, so the main thread starts timing the lock only
            // when the wait is about to begin.
            started = true;
            lease.sql() << slow;
            // On SQLite this also ends the transaction that the slow statement opened.
            lease.sql() << (lite() ? "COMMIT" : "SELECT 2");
        });
    });
    if (lite()) {
        ASSERT_TRUE(larkhome::testing::eventually([&] { return started.load(); }));
        std::this_thread::sleep_for(300ms);  // how long the lock is held
        *holder << "COMMIT";
    }
    // The captured output is complete only once the thread has ended.
    work.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::istringstream lines(out);
    std::vector<std::string> reported;
    for (std::string line; std::getline(lines, line);)
        if (line.find("慢 SQL") != std::string::npos) reported.push_back(line);
    // Exactly one line: neither SELECT 1 nor the closing statement may appear.
    ASSERT_EQ(reported.size(), 1u) << out;
    EXPECT_NE(reported[0].find("ms > 200ms): " + slow), std::string::npos) << out;
}

// Runs each TEST_P above once per backend and names the run after the backend instead of a bare
// index.
INSTANTIATE_TEST_SUITE_P(Backends, DatabaseTest, ::testing::Values(DbKind::kSQLite, DbKind::kPostgreSQL),
                         [](const auto& info) { return larkhome::test::DbKindName(info.param); });
