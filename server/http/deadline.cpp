#include "http/deadline.h"

namespace larkhome::server::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Pieces of a large write, each with its own deadline.
constexpr std::size_t kWritePiece = 64 * 1024;

}  // namespace

asio::awaitable<error_code> WriteBytes(Connection& c, std::string_view bytes, bool as_chunks) {
    error_code ec;
    while (!ec && !bytes.empty()) {
        const std::string_view piece = bytes.substr(0, kWritePiece);
        bytes.remove_prefix(piece.size());
        Deadline deadline(c, c.write_timeout);
        if (as_chunks) {
            co_await asio::async_write(c.stream, bhttp::make_chunk(asio::buffer(piece)), Redirect(ec));
        } else {
            co_await asio::async_write(c.stream, asio::buffer(piece), Redirect(ec));
        }
    }
    co_return ec;
}

namespace {

// Writes all of `buffers`, each call taking what the socket has room for. The deadline is
// armed again after each 64 KiB written: a reader that takes the bytes at that pace keeps
// the connection, one that stalls loses it.
template <class Buffers>
asio::awaitable<error_code> WriteAllPaced(Connection& c, const Buffers& buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    std::size_t left = beast::buffer_bytes(buffers);
    std::size_t since_armed = 0;
    error_code ec;
    Deadline deadline(c, c.write_timeout);
    while (!ec && left > 0) {
        const std::size_t n = co_await c.stream.async_write_some(rest, Redirect(ec));
        rest.consume(n);
        left -= n;
        since_armed += n;
        if (since_armed >= kWritePiece && left > 0) {
            c.stream.expires_after(c.write_timeout);
            since_armed = 0;
        }
    }
    co_return ec;
}

}  // namespace

asio::awaitable<error_code> WriteBuffers(Connection& c, const std::vector<asio::const_buffer>& buffers,
                                         bool as_chunk) {
    if (as_chunk) co_return co_await WriteAllPaced(c, bhttp::make_chunk(buffers));
    co_return co_await WriteAllPaced(c, buffers);
}

asio::awaitable<error_code> AnswerExpectContinue(Connection& c) {
    auto expect = c.request.find(bhttp::field::expect);
    if (expect == c.request.end() || !beast::iequals(expect->value(), "100-continue")) co_return error_code{};
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_return co_await WriteBytes(c, kContinue);
}

bool QuietReadError(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == beast::error::timeout || ec == asio::error::bad_descriptor;
}

void CloseSocket(Connection& c) {
    error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c.stream.socket().close(ignored);
}

asio::awaitable<void> DrainBeforeClose(Connection& c) {
    constexpr std::size_t kMostDrained = 1024 * 1024;
    error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    char scratch[1024];  // small: it lives in the coroutine's frame of every such connection
    std::size_t drained = 0;
    Deadline deadline(c, std::chrono::seconds(2));
    while (!ec && drained < kMostDrained) {
        drained += co_await c.stream.async_read_some(asio::buffer(scratch), Redirect(ec));
    }
}

}  // namespace larkhome::server::http
