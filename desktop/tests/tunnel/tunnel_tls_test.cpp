// "wss" tunnels: the relay's certificate and host name are verified.
#include "larkhome/common/asio.h"
#include "tunnel_test_util.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>

namespace larkhome::test {
namespace {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A TLS WebSocket endpoint on 127.0.0.1 with a self-signed certificate for "localhost".
class TlsRelay {
public:
    explicit TlsRelay(const fs::path& dir) {
        cert_ = dir / "cert.pem";
        const fs::path key = dir / "key.pem";
        const std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
            "-addext subjectAltName=DNS:localhost -keyout '" + key.string() + "' -out '" +
            cert_.string() + "' >/dev/null 2>&1";
        ok_ = std::system(command.c_str()) == 0;
        if (!ok_) return;
        context_.use_certificate_chain_file(cert_.string());
        context_.use_private_key_file(key.string(), ssl::context::pem);
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsRelay() {
        if (!ok_) return;
        asio::post(io_, [this] {
            error_code ec;
            acceptor_.close(ec);
            io_.stop();
        });
        thread_.join();
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    const fs::path& cert() const { return cert_; }
    int upgrades() const { return upgrades_; }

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
        auto ws = std::make_shared<beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
            beast::tcp_stream(std::move(socket)), context_);
        error_code ec;
        co_await ws->next_layer().async_handshake(ssl::stream_base::server,
                                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await ws->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ++upgrades_;
        for (;;) {
            beast::flat_buffer buffer;
            co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }

    bool ok_ = false;
    fs::path cert_;
    asio::io_context io_;
    ssl::context context_{ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::atomic<int> upgrades_{0};
};

class TlsTunnelTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::shared_ptr<SandboxManager> sandbox =
        SandboxManager::init_with_root(tmp / "Larkhome", {}, test_folders(tmp.path())).value();
    TlsRelay relay{tmp.path()};
    std::optional<tunnel::TunnelHandle> handle;

    void start(const std::string& url, const std::string& ca) {
        tunnel::TunnelOptions options;
        options.timings = fast_timings();
        options.timings.short_pause = 5s;
        options.extra_ca_file = ca;
        auto started = tunnel::TunnelHandle::start_with({url, "tok", "dev", "PC"}, sandbox,
                                                        std::make_shared<tunnel::SharedIndex>(), options);
        ASSERT_TRUE(started) << started.error();
        handle = std::move(started).value();
    }
    void TearDown() override {
        if (handle) {
            handle->shutdown();
            EXPECT_TRUE(handle->wait_stopped(10s));
        }
    }
};

TEST_F(TlsTunnelTest, TrustedCertificateForTheHostConnects) {
    if (!relay.ok()) GTEST_SKIP() << "openssl could not make a test certificate";
    start("https://localhost:" + std::to_string(relay.port()), relay.cert().string());
    ASSERT_TRUE(eventually([&] { return handle->get_stats().connected; }))
        << handle->get_stats().last_error;
    EXPECT_EQ(relay.upgrades(), 1);
}

TEST_F(TlsTunnelTest, UntrustedOrWrongHostIsRefused) {
    if (!relay.ok()) GTEST_SKIP() << "openssl could not make a test certificate";
    struct Case {
        std::string url;
        bool trust;
    };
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
        EXPECT_EQ(s.last_error.rfind("WebSocket 握手失败: ", 0), 0u) << s.last_error;
        EXPECT_FALSE(s.connected);
        handle->shutdown();
        EXPECT_TRUE(handle->wait_stopped(10s));
        handle.reset();
    }
    EXPECT_EQ(relay.upgrades(), 0);
}

}  // namespace
}  // namespace larkhome::test
