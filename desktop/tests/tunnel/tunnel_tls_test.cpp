// "wss" tunnels: the relay's certificate and host name are verified.
#include "tunnel_test_util.h"

#include "../tls_loopback.h"

namespace larkhome::test {
namespace {

// A TLS WebSocket endpoint on 127.0.0.1 with a certificate for "localhost" from a throw-away CA.
struct TlsRelay {
    explicit TlsRelay(const fs::path& dir) : ca(dir) {
        // The server exists only when the certificate was made, and port() and upgrades()
        // dereference it unchecked, so tests ask ok() first.
        if (ca.ok) server.emplace(ca);
    }
    [[nodiscard]] bool ok() const { return ca.ok; }
    [[nodiscard]] std::uint16_t port() const { return server->port(); }
    [[nodiscard]] const fs::path& cert() const { return ca.ca; }
    [[nodiscard]] int upgrades() const { return server->upgrades(); }

    tls_test::ThrowAwayCa ca;
    std::optional<tls_test::TlsLoopback> server;
};

class TlsTunnelTest : public ::testing::Test {
protected:
    // Declared first because the sandbox and the relay are built from its path; it is also
    // destroyed last, after both.
    TempDir tmp;
    std::shared_ptr<SandboxManager> sandbox =
        SandboxManager::init_with_root(tmp / "Larkhome", {}, test_folders(tmp.path())).value();
    TlsRelay relay{tmp.path()};
    std::optional<tunnel::TunnelHandle> handle;

    void start(const std::string& url, const std::string& ca) {
        tunnel::TunnelOptions options;
        options.timings = fast_timings();
        // Replaces the 30 ms pause, so a refused attempt can be examined before the next one
        // begins.
        options.timings.short_pause = 5s;
        options.extra_ca_file = ca;
        auto started = tunnel::TunnelHandle::start_with({url, "tok", "dev", "PC"}, sandbox,
                                                        std::make_shared<tunnel::SharedIndex>(), options);
        ASSERT_TRUE(started) << started.error();
        handle = std::move(started).value();
    }
    // Runs after a failed assertion too, so a tunnel still held is stopped before the relay and
    // the directory go away.
    void TearDown() override {
        if (handle) {
            handle->shutdown();
            EXPECT_TRUE(handle->wait_stopped(10s));
        }
    }
};

TEST_F(TlsTunnelTest, TrustedCertificateForTheHostConnects) {
    if (!relay.ok()) GTEST_SKIP() << "openssl could not make a test certificate";
    // The host is spelled "localhost" because the certificate is checked against the name in the
    // address.
    start("https://localhost:" + std::to_string(relay.port()), relay.cert().string());
    ASSERT_TRUE(eventually([&] { return handle->get_stats().connected; })) << handle->get_stats().last_error;
    EXPECT_EQ(relay.upgrades(), 1);
}

TEST_F(TlsTunnelTest, UntrustedOrWrongHostIsRefused) {
    if (!relay.ok()) GTEST_SKIP() << "openssl could not make a test certificate";
    struct Case {
        std::string url;
        bool trust;
    };
    // Each case breaks one condition: the first has the right name but no CA given, the second has
    // the CA but an address the certificate does not name.
    const Case cases[] = {{"https://localhost:" + std::to_string(relay.port()), false},
                          {"wss://127.0.0.1:" + std::to_string(relay.port()), true}};
    for (const auto& c : cases) {
        start(c.url, c.trust ? relay.cert().string() : "");
        // One copy of the record: the count and its error are published together.
        tunnel::TunnelStats s;
        ASSERT_TRUE(eventually([&] {
            s = handle->get_stats();
            return s.reconnect_attempts >= 1;
        })) << c.url;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix and leaves the rest of the error text open.
        EXPECT_EQ(s.last_error.rfind("WebSocket 握手失败: ", 0), 0u) << s.last_error;
        EXPECT_FALSE(s.connected);
        handle->shutdown();
        EXPECT_TRUE(handle->wait_stopped(10s));
        // Leaves TearDown nothing to stop once the last case is done.
        handle.reset();
    }
    // The relay serves both cases, so zero means that neither got past TLS to the upgrade request,
    // whose query would carry the token.
    EXPECT_EQ(relay.upgrades(), 0);
}

}  // namespace
}  // namespace larkhome::test
