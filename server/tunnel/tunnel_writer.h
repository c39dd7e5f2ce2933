#pragma once
// The WebSocket of one desktop's tunnel and its writer: messages go out one at
// a time, in the order they were queued, each within the write deadline (which
// closes the socket, so the read loop ends as well). Internal to the broker:
// this header brings Beast in.
#include "larkhome/common/asio.h"
#include "tunnel/read_ahead_stream.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <list>
#include <functional>
#include <memory>
#include <string>

namespace larkhome::server::tunnel {

class TunnelWriter : public std::enable_shared_from_this<TunnelWriter> {
public:
    using WebSocket = boost::beast::websocket::stream<ReadAheadStream>;

    TunnelWriter(boost::beast::tcp_stream&& stream, std::chrono::milliseconds write_timeout);

    // The socket itself, for the handshake and the read loop (on the strand).
    WebSocket& ws() { return ws_; }

    // Any thread: queues one text; completes with "" when it was written, else
    // with the error text ("PC 桌面端未连接" once the tunnel is closed).
    asio::awaitable<std::string> Write(std::string text);
    // Any thread: a close frame after the messages already queued; nothing
    // is written after it.
    void CloseGracefully();
    // Any thread: closes the socket at once (no close frame).
    void CloseNow();
    // On the strand: closes the socket; what is still queued fails.
    void CloseSocket();

private:
    struct Outgoing {
        std::string text;
        std::function<void(std::string)> done;
        bool close = false;  // a close frame instead of a text
    };

    // On the strand: queues the item and starts the write loop when idle.
    void Enqueue(Outgoing item);
    static asio::awaitable<void> WriteLoop(std::shared_ptr<TunnelWriter> self);
    // One item under the write deadline; its error text or "".
    asio::awaitable<std::string> WriteOne(const Outgoing& item);

    WebSocket ws_;
    asio::steady_timer write_timer_;
    const std::chrono::milliseconds write_timeout_;
    std::list<Outgoing> outbox_;  // a list: an idle tunnel holds no block for it
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace larkhome::server::tunnel
