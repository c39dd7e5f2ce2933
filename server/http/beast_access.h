#pragma once
// The full connection behind a RequestContext, for the few handlers that need
// Beast itself (the WebSocket tunnel). Including this header costs compile
// time: keep it to few .cpp files.
#include "http/context.h"
#include "larkhome/common/asio.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace larkhome::server::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct Connection {
    explicit Connection(asio::ip::tcp::socket socket, std::size_t buffer_limit = 16 * 1024)
        : executor(socket.get_executor()), stream(std::move(socket)), buffer(buffer_limit) {}

    // The connection's strand, kept apart from the stream: a taken-over
    // connection's stream is moved away, its strand stays usable.
    const asio::any_io_executor executor;

    // The stream runs on the connection's strand: every coroutine of this
    // connection (the request loop, the client-gone watch) shares it.
    beast::tcp_stream stream;
    // Bytes read past the current request head live here; a WebSocket accept
    // must not lose them, so hand it to the websocket stream when upgrading:
    //     websocket::stream<beast::tcp_stream> ws(std::move(conn.stream));
    //     co_await ws.async_accept(conn.request, asio::use_awaitable);
    // (the request head was read already; the handler must call ctx.TakeOver()).
    // Its size is capped (ServerOptions::header_limit): a head, or a chunked
    // body's trailer, that does not fit is refused instead of buffered.
    beast::flat_buffer buffer;
    // Head of the current request.
    bhttp::request<bhttp::empty_body> request;
    // For streaming-body routes: the parser that reads the body piece by piece.
    std::optional<bhttp::request_parser<bhttp::buffer_body>> body_parser;
    bool head_only_complete = false;  // the request had no body at all
    bool continue_sent = false;

    std::string remote_address;
    // The server's connection caps (on the strand): whether the peer is a
    // trusted proxy, and the account the connection counts against (0: its
    // client address).
    bool via_proxy = false;
    std::uint64_t counted_account = 0;
    // The connection's place in those caps, given up when its last holder ends: the request
    // loop, or a tunnel that took the socket over and keeps a copy for its whole life.
    std::shared_ptr<void> cap_hold;
    bool taken_over = false;
    std::atomic<bool> handed_over{false};  // taken_over, readable from any thread
    bool waiting_for_head = false;         // idle between requests (on the strand)
    std::atomic<bool> closing{false};      // the server stops: no keep-alive any more

    // Deadlines of this connection's reads and writes (ServerOptions).
    std::chrono::milliseconds read_timeout{30'000};
    std::chrono::milliseconds write_timeout{30'000};

    bool watching = false;
    std::atomic<bool> gone{false};
    std::function<void()> on_gone;
};

}  // namespace larkhome::server::http
