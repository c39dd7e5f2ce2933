#pragma once
// The layer under a tunnel's WebSocket: a TCP stream whose reads of a stream chunk's body also
// take, in the same system call, what follows it on the socket (up to 4 KiB: the next frame's
// head and the start of its payload). Beast reads every frame in two steps, its head into a
// 1.5 KiB buffer of its own and then the payload; with the next head already here, the first
// step needs no call of its own, so a chunk costs one `recvmsg` instead of two on the tunnel's
// thread, the relay's busiest. The payload itself is still read straight into the caller's
// buffer; only the few KiB read ahead are copied once more.
//
// A tunnel that never read a chunk holds no read-ahead buffer (idle tunnels stay small); one
// that did holds 4 KiB. Deadlines are those of the TCP stream: every read that waits for the
// socket goes through it. Internal to the broker: this header brings Beast in.
#include "larkhome/common/asio.h"

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <utility>

namespace larkhome::server::tunnel {

class ReadAheadStream {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    // Bytes read beyond what a read asked for, at most.
    static constexpr std::size_t kAheadBytes = 4 * 1024;
    // A read at least this large (a chunk's body, never a frame head or a small message's first
    // piece) is the first to get the read-ahead buffer.
    static constexpr std::size_t kBodyRead = 16 * 1024;

    explicit ReadAheadStream(next_layer_type&& next) : next_(std::move(next)) {}

    next_layer_type& next_layer() { return next_; }
    [[nodiscard]] const next_layer_type& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }

    // Bytes read from the socket that no read has taken yet.
    [[nodiscard]] std::size_t buffered() const { return end_ - begin_; }
    // Whether this stream has made its read-ahead buffer (it keeps it from then on).
    [[nodiscard]] bool holds_ahead() const { return ahead_ != nullptr; }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
    }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return asio::async_compose<ReadHandler, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBufferSequence>{*this, buffers}, handler, next_);
    }

private:
    template <class MutableBufferSequence>
    struct ReadOp {
        ReadAheadStream& stream;
        MutableBufferSequence buffers;
        enum class Step { Start, Copied, Direct, Scatter } step = Step::Start;
        std::size_t result = 0;
        std::size_t wanted = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::Start: {
                    wanted = asio::buffer_size(buffers);
                    if (wanted == 0 || (!stream.ahead_ && wanted < kBodyRead)) {
                        step = Step::Direct;
                        stream.next_.async_read_some(buffers, std::move(self));
                        return;
                    }
                    if (stream.buffered() > 0) {
                        result = stream.TakeBuffered(buffers);
                        if (result < wanted) result += stream.TopUp(buffers, result);
                        // Never completed inside the call that started it.
                        step = Step::Copied;
                        asio::post(stream.next_.get_executor(), std::move(self));
                        return;
                    }
                    if (!stream.ahead_) stream.ahead_ = std::make_unique<char[]>(kAheadBytes);
                    step = Step::Scatter;
                    stream.next_.async_read_some(
                        boost::beast::buffers_cat(buffers,
                                                  asio::mutable_buffer(stream.ahead_.get(), kAheadBytes)),
                        std::move(self));
                    return;
                }
                case Step::Copied: self.complete({}, result); return;
                case Step::Direct: self.complete(ec, n); return;
                case Step::Scatter: {
                    // The socket fills the caller's buffers first; what did not fit is read ahead.
                    if (n > wanted) {
                        stream.begin_ = 0;
                        stream.end_ = n - wanted;
                        n = wanted;
                    }
                    self.complete(ec, n);
                    return;
                }
            }
        }
    };

    template <class MutableBufferSequence>
    std::size_t TakeBuffered(const MutableBufferSequence& buffers) {
        const std::size_t n =
            asio::buffer_copy(buffers, asio::const_buffer(ahead_.get() + begin_, end_ - begin_));
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
        return n;
    }

    // Reads what the socket holds already into the rest of `buffers` (past `skip` bytes) and the
    // emptied read-ahead buffer, without waiting: one call, as the read from the socket would
    // have been. Nothing read (would block, an error, the peer's end) leaves it to the next
    // read, which meets the same condition through the TCP stream and reports it.
    template <class MutableBufferSequence>
    std::size_t TopUp(const MutableBufferSequence& buffers, std::size_t skip) {
        if (buffered() > 0) return 0;  // the caller's buffers are full
        constexpr std::size_t kMaxIov = 16;
        std::array<iovec, kMaxIov> iov{};
        std::size_t count = 0;
        std::size_t room = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b = *it;
            if (skip >= b.size()) {
                skip -= b.size();
                continue;
            }
            b += skip;
            skip = 0;
            if (count + 1 == kMaxIov) return 0;  // an unusual sequence: left to the next read
            iov[count++] = iovec{b.data(), b.size()};
            room += b.size();
        }
        iov[count++] = iovec{ahead_.get(), kAheadBytes};
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        ssize_t got;
        do {
            got = ::recvmsg(next_.socket().native_handle(), &msg, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return 0;
        const auto n = static_cast<std::size_t>(got);
        if (n > room) {
            begin_ = 0;
            end_ = n - room;
            return room;
        }
        return n;
    }

    next_layer_type next_;
    std::unique_ptr<char[]> ahead_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The WebSocket's closing handshake ends with the TCP stream's own teardown.
inline void teardown(boost::beast::role_type role, ReadAheadStream& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ReadAheadStream& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace larkhome::server::tunnel
