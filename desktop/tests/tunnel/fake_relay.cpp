/*
 * Runs a relay endpoint inside the test process: one thread drives an io_context on which a
 * coroutine accepts connections and starts another coroutine for each. That one reads the upgrade
 * request, records it, then refuses it, leaves it hanging or turns it into a WebSocket whose
 * messages land in a queue the test drains. State read by tests sits behind a mutex and condition
 * variable, while sockets and the outgoing queue belong to the io thread and are reached by
 * posting to it. The destructor joins that thread before the shared state is released, which keeps
 * the raw pointers in posted work valid.
 */
#include "fake_relay.h"

#include "larkhome/common/asio.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <thread>

namespace larkhome::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Ws = websocket::stream<beast::tcp_stream>;

struct FakeRelay::Impl {
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::thread thread;

    // Guards the fields from mode to received, which test threads and the io thread share. The
    // condition variable is signalled when handshakes or received grows.
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    Mode mode = Mode::Accept;
    bool auto_pong = true;
    int handshakes = 0;
    std::string last_target;
    std::string last_authorization;
    std::deque<TunnelMessage> received;
    std::shared_ptr<Ws> current;                       // touched on the io thread only
    std::deque<std::string> outbox;                    // io thread only
    bool writing = false;                              // io thread only
    std::vector<std::shared_ptr<tcp::socket>> silent;  // io thread only
    bool paused = false;                               // io thread only
    asio::steady_timer resume{context};                // io thread only

    asio::awaitable<void> accept_loop() {
        for (;;) {
            error_code ec;
            tcp::socket socket(context);
            co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            // Closing the acceptor in the destructor ends the pending accept with an error, which
            // is how this loop finishes.
            if (ec) co_return;
            asio::co_spawn(context, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        error_code ec;
        // The request is read as plain HTTP first, so its target and authorization are known even
        // when the upgrade is then refused.
        co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // The mode is copied out so that the lock is released before the next co_await; set_mode
        // therefore affects later requests, not one already past this point.
        Mode m;
        {
            std::lock_guard lock(mutex);
            ++handshakes;
            last_target = std::string(request.target());
            last_authorization = std::string(request[http::field::authorization]);
            m = mode;
        }
        cv.notify_all();
        if (m == Mode::Silent) {
            // Keeping the socket holds the TCP connection open without an answer. Letting it go
            // out of scope would close it, and the client would see a disconnect instead of
            // silence.
            silent.push_back(std::make_shared<tcp::socket>(std::move(socket)));
            co_return;
        }
        if (m == Mode::Refuse401 || m == Mode::Refuse404) {
            http::response<http::string_body> response{
                m == Mode::Refuse401 ? http::status::unauthorized : http::status::not_found, 11};
            response.set(http::field::content_type, "application/json");
            response.body() = m == Mode::Refuse401 ? R"({"error":"未授权"})" : R"({"error":"not found"})";
            response.prepare_payload();
            co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }
        auto ws = std::make_shared<Ws>(beast::tcp_stream(std::move(socket)));
        // Allows messages up to 67,108,864 bytes, above Beast's default limit of 16 MiB.
        ws->read_message_max(64 * 1024 * 1024);
        // The request has already been consumed from the socket, so it is handed over here; an
        // accept without it would wait for a second one.
        co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // The newest connection takes over as the target for sends, and text still queued for the
        // previous one is discarded.
        current = ws;
        outbox.clear();
        writing = false;
        for (;;) {
            // The wait has no real expiry and ends by cancellation, so its error is expected and
            // ignored. The loop checks the flag again because a wake-up alone does not mean
            // reading may go on.
            while (paused) {
                resume.expires_at(asio::steady_timer::time_point::max());
                co_await resume.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            beast::flat_buffer in;
            co_await ws->async_read(in, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            auto parsed = read_tunnel_message(beast::buffers_to_string(in.data()));
            // Text that does not parse is skipped without being recorded, and the connection stays
            // open.
            if (!parsed) continue;
            bool pong = false;
            {
                std::lock_guard lock(mutex);
                // An answered ping is still put in received, so a test calling next() can get it.
                pong = auto_pong && parsed.message->type == "ping";
                received.push_back(*parsed.message);
            }
            cv.notify_all();
            if (pong) queue_write(ws, write_tunnel_message_relay(TunnelMessage::simple("pong")));
        }
        // A newer connection may have replaced this one meanwhile, and its pointer must then stay.
        if (current == ws) current.reset();
    }

    // Must run on the io thread. WebSocket streams allow one write at a time, so text is queued
    // and a write loop is started only when none is running; text for a replaced connection is
    // dropped.
    void queue_write(std::shared_ptr<Ws> ws, std::string text) {
        if (ws != current) return;
        outbox.push_back(std::move(text));
        if (!writing) {
            writing = true;
            asio::co_spawn(context, write_loop(ws), asio::detached);
        }
    }

    asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws) {
        while (!outbox.empty() && ws == current) {
            // The text moves into the coroutine's frame because the buffer passed to async_write
            // only refers to it, and it has to live until the write completes.
            std::string text = std::move(outbox.front());
            outbox.pop_front();
            error_code ec;
            ws->text(true);
            co_await ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        writing = false;
    }
};

FakeRelay::FakeRelay(Mode mode) : impl_(std::make_shared<Impl>()) {
    impl_->mode = mode;
    // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns.
    impl_->acceptor.listen();
    asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

FakeRelay::~FakeRelay() {
    // Sockets are closed on the io thread, which owns them; stop() then makes run() return so that
    // the join can finish.
    asio::post(impl_->context, [impl = impl_.get()] {
        error_code ec;
        impl->acceptor.close(ec);
        if (impl->current) beast::get_lowest_layer(*impl->current).close();
        impl->current.reset();
        for (auto& s : impl->silent) s->close(ec);
        impl->silent.clear();
        impl->context.stop();
    });
    impl_->thread.join();
}

std::uint16_t FakeRelay::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeRelay::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeRelay::set_mode(Mode mode) {
    std::lock_guard lock(impl_->mutex);
    impl_->mode = mode;
}
void FakeRelay::set_auto_pong(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->auto_pong = on;
}

int FakeRelay::handshakes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handshakes;
}
bool FakeRelay::wait_handshakes(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The predicate is checked before waiting, so a count already reached returns true at once.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->handshakes >= count; });
}
std::string FakeRelay::last_target() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_target;
}
std::string FakeRelay::last_authorization() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_authorization;
}

std::optional<TunnelMessage> FakeRelay::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->received.empty(); })) return std::nullopt;
    TunnelMessage message = std::move(impl_->received.front());
    impl_->received.pop_front();
    return message;
}

// Messages of other types are taken off the queue and lost to later calls. One deadline covers the
// whole search: with 5 s given and a ping arriving after 2 s, the next wait gets about 3 s.
std::optional<TunnelMessage> FakeRelay::next_of(const std::string& type, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto message = next(left);
        if (!message) return std::nullopt;
        if (message->type == type) return message;
    }
}

std::vector<TunnelMessage> FakeRelay::collect_stream(const std::string& request_id,
                                                     std::chrono::milliseconds timeout) {
    std::vector<TunnelMessage> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than 1 ms counts as expired. A list
        // returned here lacks its closing message, which callers can tell from the last element.
        if (left.count() <= 0) return out;
        auto message = next(left);
        if (!message) return out;
        if (message->request_id != request_id) continue;
        out.push_back(*message);
        if (message->type == "stream_end" || message->type == "stream_error") return out;
    }
}

void FakeRelay::clear_received() {
    std::lock_guard lock(impl_->mutex);
    impl_->received.clear();
}

void FakeRelay::send(const TunnelMessage& message) { send_raw(write_tunnel_message_relay(message)); }

void FakeRelay::send_raw(std::string text) {
    asio::post(impl_->context, [impl = impl_.get(), text = std::move(text)]() mutable {
        // Without a connection the text is dropped, not kept for the next one.
        if (impl->current) impl->queue_write(impl->current, std::move(text));
    });
}

void FakeRelay::send_close() {
    asio::post(impl_->context, [impl = impl_.get()] {
        if (!impl->current) return;
        auto ws = impl->current;
        // The handler holds the stream so that it outlives the close handshake, even if current
        // changes meanwhile.
        ws->async_close(websocket::close_code::normal, [ws](error_code) {});
    });
}

void FakeRelay::drop() {
    asio::post(impl_->context, [impl = impl_.get()] {
        if (!impl->current) return;
        // Closes the TCP socket without a WebSocket close frame, so the desktop sees the
        // connection break off.
        beast::get_lowest_layer(*impl->current).close();
        impl->current.reset();
    });
}

void FakeRelay::set_reading(bool on) {
    asio::post(impl_->context, [impl = impl_.get(), on] {
        // The flag must change before the cancel, or the woken read loop would find itself still
        // paused and wait again.
        impl->paused = !on;
        if (on) impl->resume.cancel();
    });
}

bool FakeRelay::connected() const {
    std::promise<bool> result;
    auto future = result.get_future();
    // The answer is computed on the io thread, where current lives. The caller blocks until then,
    // which keeps the captured promise alive; calling this from the io thread would deadlock.
    asio::post(impl_->context, [impl = impl_.get(), &result] { result.set_value(impl->current != nullptr); });
    return future.get();
}

}  // namespace larkhome::test
