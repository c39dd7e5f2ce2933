#pragma once
// The full connection behind a RequestContext, for the few handlers that need
// Beast itself (the WebSocket tunnel). Including this header costs compile
// time: keep it to few .cpp files.
#include "http/context.h"
#include "larkhome/common/asio.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace larkhome::server::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct Connection {
    explicit Connection(asio::ip::tcp::socket socket) : stream(std::move(socket)) {}

    // The stream runs on the connection's strand: every coroutine of this
    // connection (the request loop, the client-gone watch) shares it.
    beast::tcp_stream stream;
    // Bytes read past the current request head live here; a WebSocket accept
    // must not lose them, so hand it to the websocket stream when upgrading:
    //     websocket::stream<beast::tcp_stream> ws(std::move(conn.stream));
    //     co_await ws.async_accept(conn.request, asio::use_awaitable);
    // (the request head was read already; the handler must call ctx.TakeOver()).
    beast::flat_buffer buffer;
    // Head of the current request.
    bhttp::request<bhttp::empty_body> request;
    // For streaming-body routes: the parser that reads the body piece by piece.
    std::optional<bhttp::request_parser<bhttp::buffer_body>> body_parser;
    bool head_only_complete = false;  // the request had no body at all
    bool continue_sent = false;

    std::string remote_address;
    bool taken_over = false;

    bool watching = false;
    std::atomic<bool> gone{false};
    std::function<void()> on_gone;
};

}  // namespace larkhome::server::http
