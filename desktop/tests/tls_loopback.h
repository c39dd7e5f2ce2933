/*
 * Serves TLS on a port picked by the system, with one background thread running an accept loop and
 * a coroutine per connection. A ThrowAwayCa comes first: its files must exist before TlsLoopback
 * loads them, so a test checks `ok` before building the server. Each connection carries one
 * request, which either becomes a held WebSocket or gets a JSON answer and a close. Two counters
 * tell the test's thread which of these happened.
 */
#pragma once
// A TLS endpoint on 127.0.0.1 for the desktop's TLS clients: its certificate for "localhost" is
// signed by a throw-away CA made with the openssl program; it accepts the tunnel's WebSocket
// upgrade (and holds the connection) and answers the account routes with a fixed account.
#include "larkhome/common/asio.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace larkhome::tls_test {

namespace fs = std::filesystem;

// The CA (ca.pem) and a certificate it signed for "localhost" (leaf.pem, leaf.key) in `dir`.
struct ThrowAwayCa {
    fs::path ca, cert, key;
    bool ok = false;
    explicit ThrowAwayCa(const fs::path& dir)
        : ca(dir / "ca.pem"), cert(dir / "leaf.pem"), key(dir / "leaf.key") {
        // Opens a single quote that each use closes after the file name: for /tmp/x, d + "ca.key'"
        // gives '/tmp/x/ca.key'. Spaces in `dir` are therefore fine, but a single quote in it
        // would end the quoting early.
        const std::string d = "'" + dir.string() + "/";
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // openssl reads it. `dir` must already exist.
        std::ofstream(dir / "leaf.ext") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n";
        // Three steps, each needing the files of the one before: the self-signed CA, then the
        // leaf's key and signing request, then the leaf signed by the CA. `&&` stops at the first
        // failure.
        const std::string commands =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=Larkhome Test CA' "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
            "-keyout " +
            d + "ca.key' -out " + d +
            "ca.pem' && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " +
            d + "leaf.key' -out " + d +
            "leaf.csr' && "
            "openssl x509 -req -days 1 -in " +
            d + "leaf.csr' -CA " + d + "ca.pem' -CAkey " + d + "ca.key' -CAcreateserial -extfile " + d +
            "leaf.ext' -out " + d + "leaf.pem'";
        // The parentheses make the redirection cover all three commands, not just the last.
        ok = std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
    }
};

class TlsLoopback {
public:
    explicit TlsLoopback(const ThrowAwayCa& ca) {
        context_.use_certificate_chain_file(ca.cert.string());
        context_.use_private_key_file(ca.key.string(), asio::ssl::context::pem);
        // Port 0 lets the system choose a free port, which port() reads back. Clients that check
        // the host name must connect to "localhost", the only name in the certificate.
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        // Listening starts before the constructor returns, so a client may connect at once; it
        // waits in the backlog until the loop accepts it.
        acceptor_.listen();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsLoopback() {
        // Posted so that the acceptor is closed on the thread that uses it. The join then makes
        // sure nothing runs on the members while they are destroyed.
        asio::post(io_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            io_.stop();
        });
        thread_.join();
    }
    TlsLoopback(const TlsLoopback&) = delete;
    TlsLoopback& operator=(const TlsLoopback&) = delete;

    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    [[nodiscard]] int upgrades() const { return upgrades_; }
    [[nodiscard]] int account_calls() const { return account_calls_; }

private:
    using tcp = asio::ip::tcp;
    using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            // Closing the acceptor ends the loop here.
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket) {
        namespace http = boost::beast::http;
        namespace websocket = boost::beast::websocket;
        Stream stream(boost::beast::tcp_stream(std::move(socket)), context_);
        // One deadline for the handshake, the request and the answer together, so a silent client
        // cannot hold the coroutine for longer.
        boost::beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
        boost::system::error_code ec;
        // Errors land in `ec` instead of being thrown; each operation overwrites it, so it is
        // checked before the next step.
        auto on_error = asio::redirect_error(asio::use_awaitable, ec);
        co_await stream.async_handshake(asio::ssl::stream_base::server, on_error);
        if (ec) co_return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, on_error);
        if (ec) co_return;
        if (websocket::is_upgrade(request)) {
            // Without this the ten-second deadline would still apply and cut a tunnel that is
            // meant to stay open.
            boost::beast::get_lowest_layer(stream).expires_never();
            websocket::stream<Stream> ws(std::move(stream));
            co_await ws.async_accept(request, on_error);
            if (ec) co_return;
            ++upgrades_;
            // Frames are read and dropped; the pending read also lets the WebSocket layer answer
            // pings and notice a close. The loop leaves only by returning, so an upgrade never
            // reaches the account answer below.
            for (;;) {
                boost::beast::flat_buffer frame;
                co_await ws.async_read(frame, on_error);
                if (ec) co_return;
            }
        }
        ++account_calls_;
        const std::string user = R"({"id":7,"account_uid":"u7","username":"alice","nickname":"Alice"})";
        http::response<http::string_body> response(http::status::ok, request.version());
        response.set(http::field::content_type, "application/json");
        // The "me" route gets the bare user object; any other target gets the same user wrapped
        // beside a token, whatever the method or body.
        response.body() =
            request.target() == "/api/v1/auth/me" ? user : R"({"token":"tok-7","user":)" + user + "}";
        response.keep_alive(false);
        // Sets the Content-Length from the body, so it has to follow the body's assignment.
        response.prepare_payload();
        co_await http::async_write(stream, response, on_error);
        co_await stream.async_shutdown(on_error);
    }

    asio::io_context io_;
    asio::ssl::context context_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    // Atomic because the server thread increments them while the test's thread reads them.
    std::atomic<int> upgrades_{0};
    std::atomic<int> account_calls_{0};
};

}  // namespace larkhome::tls_test
