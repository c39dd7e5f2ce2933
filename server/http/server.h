#pragma once
// The HTTP engine: accepts connections, runs each as a coroutine on its own
// strand, reads the request head, applies the cross-origin layer, routes,
// reads ordinary bodies, runs the route's middleware and handler under the
// crash guard, and writes one access-log line per request.
#include "http/router.h"
#include "larkhome/common/asio.h"

#include <cstdint>
#include <memory>
#include <string>

namespace larkhome::server::http {

struct ServerOptions {
    std::size_t body_limit = 8 * 1024 * 1024;  // ordinary routes; more gets 413
    std::uint32_t header_limit = 64 * 1024;
};

class Server {
public:
    Server(asio::io_context& io, Router router, ServerOptions options = {});
    ~Server();
    // Binds and listens; throws boost::system::system_error on failure.
    // An empty host listens on every interface.
    void Listen(const std::string& host, std::uint16_t port);
    std::uint16_t port() const;
    // Starts accepting (on the io_context given to the constructor).
    void Start();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace larkhome::server::http
