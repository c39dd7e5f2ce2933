// One trust source for the desktop's TLS clients: a relay behind a private certificate authority
// is trusted by the tunnel and by the account calls alike, or by neither. A throw-away CA signs
// the certificate of a TLS endpoint on loopback that answers both the tunnel's WebSocket upgrade
// and the account routes; the desktop is built by its composition root, as the program does.
#include "app/desktop_core.h"
#include "app_fakes.h"
#include "larkhome/testing/files.h"
#include "larkhome/testing/wait.h"

#include "../tls_loopback.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace larkhome::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tls_test::ThrowAwayCa;
using tls_test::TlsLoopback;

class TlsTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "dummy", 0);
        if (!ca_.ok) GTEST_SKIP() << "openssl could not make the test CA";
        relay_.emplace(ca_);
        url_ = "https://localhost:" + std::to_string(relay_->port());
        folders_.home = dir_.path() / "home";
        folders_.working = dir_.path() / "work";
        folders_.executable = dir_.path() / "bin" / "larkhome_tovu";
        for (const auto& p : {*folders_.home / ".larkhome", *folders_.working, dir_.path() / "bin"})
            fs::create_directories(p);
        // Signed in at the relay behind the private CA: the tunnel connects at once.
        std::ofstream(*folders_.home / ".larkhome" / "desktop_config.json")
            << R"({"server_url":")" << url_ << R"(","token":"tok-7","language":"en"})";
    }

    // The desktop as the program builds it, trusting what `trust` names.
    std::unique_ptr<DesktopCore> start(platform::TlsTrust trust) {
        DesktopCore::Options options;
        options.folders = folders_;
        options.tunnel.extra_ca_file = ca_.ca.string();  // replaced by the one trust source
        options.trust = std::move(trust);
        auto core = DesktopCore::start(options);
        EXPECT_TRUE(core.ok()) << core.error();
        return core.ok() ? std::move(core).value() : nullptr;
    }

    larkhome::testing::TempDir dir_{"lh-tls-trust"};
    ThrowAwayCa ca_{dir_.path()};
    std::optional<TlsLoopback> relay_;
    std::string url_;
    platform::Folders folders_ = platform::Folders::system();
    test::FakeHost host_;
};

TEST_F(TlsTrustTest, TheExtraCaIsTrustedByTheTunnelAndTheAccountCalls) {
    auto core = start(platform::TlsTrust{ca_.ca.string()});
    ASSERT_TRUE(core);
    auto deps = core->app_deps(host_);

    auto signed_in = deps.account->login(url_, "alice", "secret1");
    ASSERT_TRUE(signed_in.ok()) << signed_in.error();
    EXPECT_EQ(signed_in->token, "tok-7");
    auto profile = deps.account->fetch_profile(url_, "tok-7");
    ASSERT_TRUE(profile.ok()) << profile.error();
    EXPECT_EQ(profile->nickname, "Alice");

    tunnel::TunnelStats stats;
    EXPECT_TRUE(larkhome::testing::eventually(
        [&] {
            stats = core->tunnel()->stats();
            return stats.connected;
        },
        20s))
        << stats.last_error;
    EXPECT_GE(relay_->upgrades(), 1);
    core->stop();
}

TEST_F(TlsTrustTest, WithoutTheCaNeitherTrustsTheRelay) {
    auto core = start(platform::TlsTrust{});
    ASSERT_TRUE(core);
    auto deps = core->app_deps(host_);

    auto signed_in = deps.account->login(url_, "alice", "secret1");
    ASSERT_FALSE(signed_in.ok());
    EXPECT_NE(signed_in.error().find("certificate"), std::string::npos) << signed_in.error();
    auto profile = deps.account->fetch_profile(url_, "tok-7");
    ASSERT_FALSE(profile.ok());
    EXPECT_NE(profile.error().find("certificate"), std::string::npos) << profile.error();

    tunnel::TunnelStats stats;
    EXPECT_TRUE(larkhome::testing::eventually(
        [&] {
            stats = core->tunnel()->stats();
            return stats.reconnect_attempts >= 1;
        },
        20s));
    EXPECT_FALSE(stats.connected);
    EXPECT_NE(stats.last_error.find("certificate"), std::string::npos) << stats.last_error;
    EXPECT_EQ(relay_->upgrades(), 0);
    EXPECT_EQ(relay_->account_calls(), 0);
    core->stop();
}

TEST(TlsTrust, AnUnreadableCaFileIsAnErrorAndTheSystemStoreStays) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    auto r = platform::TlsTrust{"/nonexistent/ca.pem"}.apply(ctx);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().find("/nonexistent/ca.pem"), std::string::npos) << r.error();
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
    SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace larkhome::app
