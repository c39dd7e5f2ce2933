// The relay's composition root built from a configuration record alone (no
// environment): what it owns, and a database it cannot open.
#include "database/account_store.h"
#include "database/db.h"
#include "relay.h"
#include "test_support.h"
#include "tunnel/broker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using namespace larkhome;
using namespace larkhome::server;

TEST(Relay, BuiltFromItsConfigurationAlone) {
    test::TempDir dir;
    RelayConfig config;
    config.database.use_sqlite = true;
    config.database.sqlite_path = dir.file("relay.db");
    config.database.snowflake_node = 5;
    config.tunnel.stream_idle = std::chrono::milliseconds(300);
    config.blocking_threads = 2;
    Relay relay(config);

    EXPECT_EQ(relay.db().backend(), database::Backend::kSQLite);
    // No pool size is configured here. The expected count equals the two blocking threads set
    // above.
    EXPECT_EQ(relay.db().pool_size(), 2u);
    EXPECT_TRUE(
        std::filesystem::exists(dir.file("lark_home.jwt_secret")));  // the key kept beside the database
    EXPECT_TRUE(relay.tokens().Check(relay.tokens().Issue(1, "a")));
    EXPECT_EQ(relay.timings().stream_idle, std::chrono::milliseconds(300));
    EXPECT_EQ(relay.broker().timings().stream_idle, std::chrono::milliseconds(300));
    EXPECT_EQ(relay.broker().SessionCount(), 0u);

    models::User user;
    user.Username = "relay-owner";
    user.PasswordHash = "x";
    relay.db().accounts().Create(user);
    // The node number sits in the ten bits above the lowest twelve: node 5 adds 5 << 12 = 20480,
    // and shifting back and masking with 1023 gives 5 again. Create has filled in AccountUID by
    // now.
    EXPECT_EQ((std::stoull(user.AccountUID) >> 12) & 1023, 5u);  // the configured node

    // Blocking work runs on the relay's own pool.
    asio::io_context io;
    // Starts empty, so a coroutine that never got its answer is told apart from one that found the
    // account inactive.
    std::optional<bool> active;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto found = co_await relay.Try([&] { return relay.db().accounts().IsActive(user.ID); });
            active = found && *found;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(active, true);
}

TEST(Relay, ADatabaseItCannotOpenIsReportedWithItsReason) {
    test::TempDir dir;
    RelayConfig config;
    config.database.use_sqlite = true;
    config.database.sqlite_path = dir.file("missing-folder/relay.db");
    // The first test leaves the secret out and finds a key file beside its database. With one set
    // here, the test is about opening the database.
    config.jwt_secret = "set";
    try {
        Relay relay(config);
        FAIL() << "the relay opened a database in a missing folder";
    } catch (const std::runtime_error& e) {
        // rfind from position 0 is a prefix test: the fixed introduction must match, while the
        // reason after it may vary.
        EXPECT_EQ(std::string(e.what()).rfind("数据库初始化失败: ", 0), 0u) << e.what();
    }
}
