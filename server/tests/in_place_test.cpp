// Short store work run in place (database::TryShort) on a SQLite file and on
// the test PostgreSQL: where it runs, what it answers, that a deletion by
// another handle on the same database is seen by the very next call, and that
// every claimed connection goes back to the pool, also after a failure.
#include "database/account_store.h"
#include "database/db.h"
#include "database/in_place.h"
#include "database/lease.h"
#include "db_fixture.h"

#include <soci/soci.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace larkhome::server;
namespace asio = boost::asio;
using larkhome::test::DbKind;

namespace {

class InPlaceTest : public larkhome::test::DbBackendTest {
protected:
    void SetUp() override {
        DbBackendTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        db_ = database::InitDB(Config(2));
        models::User u;
        u.Username = "owner";
        u.PasswordHash = "h";
        db_->accounts().Create(u);
        user_ = u.ID;
    }

    // Runs TryShort(work) to its end on an io_context of a thread of its own;
    // `where` receives the thread the work ran on.
    template <class F>
    auto Short(F work) {
        asio::io_context io;
        std::optional<http::OutcomeOf<F>> out;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                out.emplace(co_await database::TryShort(*db_, pool_, std::move(work)));
            },
            asio::detached);
        std::thread runner([&] { io_thread_ = std::this_thread::get_id(), io.run(); });
        runner.join();
        return std::move(*out);
    }

    // True when every connection of the pool is idle (each can be claimed at once).
    bool AllIdle() {
        std::vector<std::size_t> held;
        for (std::size_t i = 0; i < db_->pool_size(); ++i) {
            std::size_t pos = 0;
            bool got = false;
            try {
                got = db_->pool().try_lease(pos, 0);
            } catch (const std::exception&) {}
            if (!got) break;
            held.push_back(pos);
        }
        for (std::size_t pos : held) db_->pool().give_back(pos);
        return held.size() == db_->pool_size();
    }

    std::shared_ptr<database::Database> db_;
    http::BlockingPool pool_{2};  // after db_: its threads stop first
    std::uint64_t user_ = 0;
    std::thread::id io_thread_;
};

// In place on SQLite while a connection is idle; on the pool for PostgreSQL
// and whenever every connection is busy. The answer is the same.
TEST_P(InPlaceTest, RunsInPlaceOnlyOnSqliteWithAnIdleConnection) {
    for (const bool all_busy : {false, true}) {
        SCOPED_TRACE(all_busy ? "every connection busy" : "a connection idle");
        std::vector<std::size_t> held;
        if (all_busy)
            for (std::size_t i = 0; i < db_->pool_size(); ++i) held.push_back(db_->pool().lease());
        std::atomic<bool> started{false};
        std::thread::id ran_on;
        std::thread releaser([&] {
            // Busy connections come back once the work has started (on the pool, waiting for one).
            while (!held.empty() && !started.load()) std::this_thread::yield();
            for (std::size_t pos : held) db_->pool().give_back(pos);
        });
        auto active = Short([&] {
            ran_on = std::this_thread::get_id();
            started = true;
            return db_->accounts().IsActive(user_);
        });
        releaser.join();
        ASSERT_TRUE(active) << active.error;
        EXPECT_TRUE(*active);
        EXPECT_EQ(ran_on == io_thread_, lite() && !all_busy);
        EXPECT_TRUE(AllIdle());
    }
}

// The guard's look-up reads the database at every call: an account deleted
// through another handle (another relay on the same database) is refused by
// the next call, and one found again after it is created.
TEST_P(InPlaceTest, SeesADeletionByAnotherHandleAtOnce) {
    auto other = database::InitDB(Config(1));
    auto is_active = [&] { return db_->accounts().IsActive(user_); };
    for (int round = 0; round < 3; ++round) {
        auto before = Short(is_active);
        ASSERT_TRUE(before) << before.error;
        EXPECT_TRUE(*before) << round;
    }
    other->accounts().DeleteCompletely(user_);
    auto after = Short(is_active);
    ASSERT_TRUE(after) << after.error;
    EXPECT_FALSE(*after);
    auto found = Short([&] { return db_->accounts().FindActiveByID(user_); });
    ASSERT_TRUE(found) << found.error;
    EXPECT_FALSE(found->has_value());
}

// A failing statement or a throwing piece of work gives its text back and
// leaves no connection claimed; the next call works.
TEST_P(InPlaceTest, AFailureGivesItsTextAndTheConnectionBack) {
    struct Case {
        const char* what;
        std::function<void()> work;
        const char* error_part;
    } cases[] = {
        {"thrown by the work", [] { throw std::runtime_error("out of luck"); }, "out of luck"},
        {"failing statement",
         [&] {
             database::Run(*db_,
                           [](database::Lease& lease) { lease.sql() << "SELECT no_such_column FROM users"; });
         },
         "no_such_column"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto failed = Short([&] { c.work(); });
        EXPECT_FALSE(failed);
        EXPECT_NE(failed.error.find(c.error_part), std::string::npos) << failed.error;
        EXPECT_TRUE(AllIdle());
        auto next = Short([&] { return db_->accounts().IsActive(user_); });
        ASSERT_TRUE(next) << next.error;
        EXPECT_TRUE(*next);
    }
}

// Inside a claim the first lease takes the claimed connection; a lease nested
// in it borrows another one, never the same.
TEST_P(InPlaceTest, ANestedLeaseBorrowsItsOwnConnection) {
    database::InPlaceClaim claim(*db_);
    ASSERT_TRUE(claim.ok());
    {
        database::InPlaceClaim second(*db_);
        EXPECT_FALSE(second.ok()) << "one claim per thread";
    }
    database::Lease outer(*db_);
    database::Lease inner(*db_);
    EXPECT_NE(&outer.sql(), &inner.sql());
    long long n = 0;
    inner.sql() << "SELECT COUNT(*) FROM users", soci::into(n);
    outer.sql() << "SELECT COUNT(*) FROM users", soci::into(n);
    EXPECT_EQ(n, 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, InPlaceTest, ::testing::Values(DbKind::kSQLite, DbKind::kPostgreSQL),
                         [](const auto& info) { return larkhome::test::DbKindName(info.param); });

}  // namespace
