#pragma once
// Reads and writes of one connection under deadlines, shared by the request
// context and the connection session. Each operation arms the stream's
// deadline itself and disarms it after, so nothing later (a WebSocket taking
// the stream over, the client-gone watch) inherits a deadline meant for
// another operation. Beast-heavy: include it only from the layer's own .cpp files.
//
// Every function runs on the connection's strand; none throws for the peer's
// doings (failures come back as error codes).
#include "http/beast_access.h"

#include <boost/asio/redirect_error.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

namespace larkhome::server::http {

// An awaitable completion that stores the error in `ec` instead of throwing.
inline auto Redirect(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

inline bool IsHead(const Connection& c) { return c.request.method() == bhttp::verb::head; }

// The stream's deadline for the lifetime of this guard.
struct Deadline {
    Connection& c;
    Deadline(Connection& conn, std::chrono::milliseconds limit) : c(conn) { c.stream.expires_after(limit); }
    ~Deadline() { c.stream.expires_never(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
};

// Writes a whole message piece by piece; each piece must go out within the
// write deadline, so a slow but steady reader gets everything while a
// stalled one ends the request.
template <class Message>
asio::awaitable<boost::system::error_code> WriteWithDeadline(Connection& c, Message& message) {
    bhttp::serializer<Message::is_request::value, typename Message::body_type, typename Message::fields_type>
        sr{message};
    boost::system::error_code ec;
    while (!ec && !sr.is_done()) {
        Deadline deadline(c, c.write_timeout);
        co_await bhttp::async_write_some(c.stream, sr, Redirect(ec));
    }
    co_return ec;
}

// Writes raw bytes (or, `as_chunks`, body chunks) in pieces of 64 KiB, each
// within the write deadline.
asio::awaitable<boost::system::error_code> WriteBytes(Connection& c, std::string_view bytes,
                                                      bool as_chunks = false);

// Writes the buffers together (or, `as_chunk`, as one body chunk holding them all) with as few
// system calls as the socket allows; every 64 KiB of them must go out within the write
// deadline, as with WriteBytes.
asio::awaitable<boost::system::error_code> WriteBuffers(Connection& c,
                                                        const std::vector<asio::const_buffer>& buffers,
                                                        bool as_chunk = false);

// Sends "100 Continue" when the request asks for it before sending its body.
asio::awaitable<boost::system::error_code> AnswerExpectContinue(Connection& c);

// A read that ended the ordinary way (the client left, went silent, or the
// server closed the socket) rather than on a malformed head.
bool QuietReadError(const boost::system::error_code& ec);

// Shuts both directions and closes the socket; errors ignored.
void CloseSocket(Connection& c);

// Answered before its body was read (refused upload, 401, 413): closing now
// would reset the connection while the client still sends, and a reset can
// destroy the answer before the client reads it. So the sending side closes
// first and what still arrives is read and dropped, for a short while only.
asio::awaitable<void> DrainBeforeClose(Connection& c);

}  // namespace larkhome::server::http
