/*
 * Sends messages to the desktop one after another over a single WebSocket. Write and
 * CloseGracefully post an item to the socket's executor, where Enqueue appends it to the outbox
 * and starts WriteLoop unless one is running; the loop passes items to WriteOne and reports each
 * result through the item's `done`. The outbox and the flags `closed_` and `writing_` have no
 * lock, so they must be touched only from work on that executor, which must run one piece at a
 * time.
 */
#include "tunnel/tunnel_writer.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/websocket.hpp>

namespace larkhome::server::tunnel {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// The error for a message that finds the tunnel closed, on arrival or while waiting in the outbox.
constexpr const char* kNotConnected = "PC 桌面端未连接";

}  // namespace

// The timer is built from `ws_`, so `ws_` must be declared before it in the class.
TunnelWriter::TunnelWriter(beast::tcp_stream&& stream, std::chrono::milliseconds write_timeout)
    : ws_(std::move(stream)), write_timer_(ws_.get_executor()), write_timeout_(write_timeout) {}

// Finishes once WriteLoop is done with this message, not when it is queued. The result is the
// error text, empty on success.
asio::awaitable<std::string> TunnelWriter::Write(std::string text) {
    auto self = shared_from_this();
    // Built outside any co_await expression: g++ 12 destroys a lambda with
    // captures that is created inside one twice.
    auto write = asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
        [self, text = std::move(text)](auto handler) mutable {
            // The awaiting coroutine may resume on another thread as soon as the
            // item is queued: nothing of this lambda is used after the post.
            auto ex = asio::get_associated_executor(handler, self->ws_.get_executor());
            // The handler can only be moved; behind a shared_ptr the callback that holds it can be
            // copied.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            Outgoing item{std::move(text), [shared, ex](std::string error) {
                              // Posted, so the waiting coroutine resumes on its own executor and
                              // not inside WriteLoop.
                              asio::post(ex, [shared, error = std::move(error)]() mutable {
                                  (*shared)(std::move(error));
                              });
                          }};
            asio::post(self->ws_.get_executor(), [target = self, item = std::move(item)]() mutable {
                target->Enqueue(std::move(item));
            });
        },
        asio::use_awaitable);
    std::string error = co_await std::move(write);
    co_return error;
}

void TunnelWriter::CloseGracefully() {
    auto self = shared_from_this();
    asio::post(ws_.get_executor(), [self] {
        // The close takes its turn in the outbox, so messages queued earlier are written first.
        Outgoing item;
        item.close = true;
        item.done = [](const std::string&) {};
        self->Enqueue(std::move(item));
    });
}

void TunnelWriter::CloseNow() {
    auto self = shared_from_this();
    // Skips the outbox: a write under way fails, and waiting items are answered with
    // kNotConnected.
    asio::post(ws_.get_executor(), [self] { self->CloseSocket(); });
}

void TunnelWriter::CloseSocket() {
    closed_ = true;
    error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    // Errors are ignored because the socket may already be disconnected or closed by an earlier
    // call.
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

void TunnelWriter::Enqueue(Outgoing item) {
    if (closed_) {
        item.done(kNotConnected);
        return;
    }
    outbox_.push_back(std::move(item));
    // One loop at a time, because a WebSocket stream allows a single write in progress.
    if (!writing_) {
        writing_ = true;
        asio::co_spawn(ws_.get_executor(), WriteLoop(shared_from_this()), LogExceptions{"tunnel writer"});
    }
}

// `self` is a parameter so that the coroutine's frame keeps the writer alive while it is
// suspended.
asio::awaitable<void> TunnelWriter::WriteLoop(std::shared_ptr<TunnelWriter> self) {
    while (!self->outbox_.empty()) {
        Outgoing item = std::move(self->outbox_.front());
        self->outbox_.pop_front();
        // Checked for each item, since `closed_` may have changed during the previous write.
        if (self->closed_) {
            item.done(kNotConnected);
            continue;
        }
        std::string error = co_await self->WriteOne(item);
        if (item.close) self->closed_ = true;  // nothing may follow a close frame
        item.done(std::move(error));
    }
    // No suspension lies between finding the outbox empty and this line, so no item can be queued
    // in between and left without a loop.
    self->writing_ = false;
}

asio::awaitable<std::string> TunnelWriter::WriteOne(const Outgoing& item) {
    // The deadline closes the socket: the write fails, and so does the read loop.
    write_timer_.expires_after(write_timeout_);
    // The weak pointer keeps a pending timer from prolonging the writer's life.
    write_timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->CloseSocket();
    });
    error_code ec;
    if (item.close) {
        co_await ws_.async_close(websocket::close_code::going_away,
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
        ws_.text(true);
        // The buffer only refers to `item.text`; the item lives in WriteLoop's frame until this
        // write ends.
        co_await ws_.async_write(asio::buffer(item.text), asio::redirect_error(asio::use_awaitable, ec));
    }
    write_timer_.cancel();
    co_return ec ? ec.message() : std::string();
}

}  // namespace larkhome::server::tunnel
