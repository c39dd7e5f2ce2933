#pragma once
// The HTTP engine: accepts connections, runs each as a coroutine on its own
// executor, reads the request head, applies the cross-origin layer, routes,
// runs the route's middleware (the token guard) before reading an ordinary
// body, then the handler under the crash guard, and writes one access-log
// line per request. Every read and write has a deadline; one client address
// may hold only so many connections before they show a valid token, one
// account only so many after.
#include "http/client_address.h"
#include "http/router.h"
#include "larkhome/common/asio.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace larkhome::server {
class Relay;  // relay.h
}

namespace larkhome::server::http {

struct ServerOptions {
    // Ordinary routes without a limit of their own; more gets 413.
    std::size_t body_limit = 64 * 1024;
    // A request head, and also the most the connection buffers at once (a
    // chunked body's trailer included); more gets 400.
    std::uint32_t header_limit = 16 * 1024;
    // A request head, an ordinary body, or one piece of a streamed body must
    // arrive within this; the connection closes otherwise.
    std::chrono::milliseconds read_timeout{30'000};
    // A write to a client that takes no bytes for this long ends the request.
    std::chrono::milliseconds write_timeout{30'000};
    // Connections one client address may hold while none of their requests
    // has passed the token guard; more are closed unread (or answered 429
    // behind a trusted proxy). 0 = no cap.
    std::size_t max_connections_per_address = 64;
    // Connections whose request passed the token guard (tunnels, downloads),
    // counted per account instead; more are answered 429. 0 = no cap.
    std::size_t max_connections_per_account = 256;
    // Peers whose X-Forwarded-For names the client: the caps and the access
    // log then use the client's address.
    TrustedProxies trusted_proxies;
    // Where each new connection lives for its whole life (IoThreads::NextExecutor);
    // unset: a strand of the server's own io_context.
    std::function<asio::any_io_executor()> connection_executor;
};

class Server {
public:
    // `relay`: handed to every request's context (ctx.relay()); outlives the server.
    Server(asio::io_context& io, Router router, ServerOptions options = {}, Relay* relay = nullptr);
    ~Server();
    // Binds and listens; throws boost::system::system_error on failure.
    // An empty host listens on every interface.
    void Listen(const std::string& host, std::uint16_t port);
    [[nodiscard]] std::uint16_t port() const;
    // Starts accepting (on the io_context given to the constructor).
    void Start();

    // Graceful stop, any thread, never blocks: stops accepting, closes the
    // connections that wait for a request, and lets the requests in progress
    // finish (their connections close after the answer).
    void StopAccepting();
    // Closes every connection still open, except those taken over (tunnels).
    void CloseAll();
    // Connections whose coroutine still runs; taken-over ones (tunnels) only
    // when asked for.
    [[nodiscard]] std::size_t ConnectionCount(bool with_taken_over = true) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace larkhome::server::http
