// One trust source for the desktop's TLS clients: a relay behind a private certificate authority
// is trusted by the tunnel and by the account calls alike, or by neither. A throw-away CA signs
// the certificate of a TLS endpoint on loopback that answers both the tunnel's WebSocket upgrade
// and the account routes; the desktop is built by its composition root, as the program does.
#include "app/desktop_core.h"
#include "app_fakes.h"
#include "larkhome/common/asio.h"
#include "larkhome/testing/files.h"
#include "larkhome/testing/wait.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace larkhome::app {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A CA and a certificate it signed for "localhost", made with the openssl program.
struct ThrowAwayCa {
    fs::path ca, cert, key;
    bool ok = false;
    explicit ThrowAwayCa(const fs::path& dir)
        : ca(dir / "ca.pem"), cert(dir / "leaf.pem"), key(dir / "leaf.key") {
        const std::string d = "'" + dir.string() + "/";
        std::ofstream(dir / "leaf.ext") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n";
        const std::string commands =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=Larkhome Test CA' "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
            "-keyout " + d + "ca.key' -out " + d + "ca.pem' && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "leaf.key' -out " +
            d + "leaf.csr' && "
            "openssl x509 -req -days 1 -in " + d + "leaf.csr' -CA " + d + "ca.pem' -CAkey " + d +
            "ca.key' -CAcreateserial -extfile " + d + "leaf.ext' -out " + d + "leaf.pem'";
        ok = std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
    }
};

// HTTPS and WSS on 127.0.0.1: a WebSocket upgrade is accepted and held; the account routes get
// a fixed account.
class TlsRelayStub {
public:
    explicit TlsRelayStub(const ThrowAwayCa& ca) {
        context_.use_certificate_chain_file(ca.cert.string());
        context_.use_private_key_file(ca.key.string(), ssl::context::pem);
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsRelayStub() {
        asio::post(io_, [this] {
            error_code ec;
            acceptor_.close(ec);
            io_.stop();
        });
        thread_.join();
    }
    std::string url() const { return "https://localhost:" + std::to_string(acceptor_.local_endpoint().port()); }
    int upgrades() const { return upgrades_; }
    int account_calls() const { return account_calls_; }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket(io_);
            error_code ec;
            co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), context_);
        beast::get_lowest_layer(stream).expires_after(10s);
        error_code ec;
        co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (beast::websocket::is_upgrade(request)) {
            beast::get_lowest_layer(stream).expires_never();
            beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(stream));
            co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            ++upgrades_;
            for (;;) {
                beast::flat_buffer frame;
                co_await ws.async_read(frame, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
            }
        }
        ++account_calls_;
        const std::string user = R"({"id":7,"account_uid":"u7","username":"alice","nickname":"Alice"})";
        http::response<http::string_body> response(http::status::ok, request.version());
        response.set(http::field::content_type, "application/json");
        response.body() = request.target() == "/api/v1/auth/me" ? user : R"({"token":"tok-7","user":)" + user + "}";
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::io_context io_;
    ssl::context context_{ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::atomic<int> upgrades_{0};
    std::atomic<int> account_calls_{0};
};

class TlsTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "dummy", 0);
        if (!ca_.ok) GTEST_SKIP() << "openssl could not make the test CA";
        relay_.emplace(ca_);
        folders_.home = dir_.path() / "home";
        folders_.working = dir_.path() / "work";
        folders_.executable = dir_.path() / "bin" / "larkhome_tovu";
        for (const auto& p : {*folders_.home / ".larkhome", *folders_.working, dir_.path() / "bin"})
            fs::create_directories(p);
        // Signed in at the relay behind the private CA: the tunnel connects at once.
        std::ofstream(*folders_.home / ".larkhome" / "desktop_config.json")
            << R"({"server_url":")" << relay_->url() << R"(","token":"tok-7","language":"en"})";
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
    std::optional<TlsRelayStub> relay_;
    platform::Folders folders_ = platform::Folders::system();
    test::FakeHost host_;
};

TEST_F(TlsTrustTest, TheExtraCaIsTrustedByTheTunnelAndTheAccountCalls) {
    auto core = start(platform::TlsTrust{ca_.ca.string()});
    ASSERT_TRUE(core);
    auto deps = core->app_deps(host_);

    auto signed_in = deps.account->login(relay_->url(), "alice", "secret1");
    ASSERT_TRUE(signed_in.ok()) << signed_in.error();
    EXPECT_EQ(signed_in->token, "tok-7");
    auto profile = deps.account->fetch_profile(relay_->url(), "tok-7");
    ASSERT_TRUE(profile.ok()) << profile.error();
    EXPECT_EQ(profile->nickname, "Alice");

    tunnel::TunnelStats stats;
    EXPECT_TRUE(larkhome::testing::eventually([&] {
        stats = core->tunnel()->stats();
        return stats.connected;
    }, 20s)) << stats.last_error;
    EXPECT_GE(relay_->upgrades(), 1);
    core->stop();
}

TEST_F(TlsTrustTest, WithoutTheCaNeitherTrustsTheRelay) {
    auto core = start(platform::TlsTrust{});
    ASSERT_TRUE(core);
    auto deps = core->app_deps(host_);

    auto signed_in = deps.account->login(relay_->url(), "alice", "secret1");
    ASSERT_FALSE(signed_in.ok());
    EXPECT_NE(signed_in.error().find("certificate"), std::string::npos) << signed_in.error();
    auto profile = deps.account->fetch_profile(relay_->url(), "tok-7");
    ASSERT_FALSE(profile.ok());
    EXPECT_NE(profile.error().find("certificate"), std::string::npos) << profile.error();

    tunnel::TunnelStats stats;
    EXPECT_TRUE(larkhome::testing::eventually([&] {
        stats = core->tunnel()->stats();
        return stats.reconnect_attempts >= 1;
    }, 20s));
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
