// The request context: reading a request's head and body, and writing its
// answer, whole or streamed (context.h).
#include "http/context.h"

#include "http/beast_access.h"
#include "http/deadline.h"
#include "http/log_text.h"
#include "larkhome/common/log.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <limits>
#include <stdexcept>

namespace larkhome::server::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

// One streamed answer from its fixed head to its end. Until the head is written, status and
// headers can still be replaced. Afterwards `written` counts the body bytes sent, to be held
// against `content_length`; without a length the body goes out in chunks.
struct RequestContext::StreamState {
    int status = 200;
    bool head_written = false;
    Headers headers;
    std::optional<std::uint64_t> content_length;
    std::uint64_t written = 0;
    bool finished = false;
};

RequestContext::RequestContext(std::shared_ptr<Connection> connection, Relay* relay)
    : connection_(std::move(connection)), relay_(relay) {
    const auto& req = connection_->request;
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    auto q = target_.find('?');
    path_ = target_.substr(0, q);
    if (q != std::string::npos) query_ = ParseQuery(std::string_view(target_).substr(q + 1));
}

RequestContext::~RequestContext() = default;

Relay& RequestContext::relay() const {
    if (!relay_) throw std::logic_error("request context without a relay");
    return *relay_;
}

std::string RequestContext::header(std::string_view name) const {
    auto it = connection_->request.find(name);
    if (it == connection_->request.end()) return {};
    return std::string(it->value());
}

bool RequestContext::has_header(std::string_view name) const {
    return connection_->request.find(name) != connection_->request.end();
}

std::string RequestContext::param(std::string_view name) const {
    auto it = params_.find(std::string(name));
    return it == params_.end() ? std::string() : it->second;
}

std::string RequestContext::query(std::string_view name) const {
    for (const auto& [k, v] : query_)
        if (k == name) return v;
    return {};
}

bool RequestContext::has_query(std::string_view name) const {
    for (const auto& [k, v] : query_)
        if (k == name) return true;
    return false;
}

const std::string& RequestContext::remote_address() const { return connection_->remote_address; }

// Whether the connection can carry another request after this answer. A watched connection cannot,
// since WatchClientGone reads and drops incoming bytes, which may be the next request's head.
// Neither can one with an unread body, whose rest would be taken for that head.
bool RequestContext::keep_alive() const {
    const Connection& c = *connection_;
    if (broken_ || c.taken_over || c.watching || c.closing || !c.request.keep_alive()) return false;
    return BodyComplete();
}

bool RequestContext::BodyComplete() const {
    const Connection& c = *connection_;
    if (body_complete_ || c.head_only_complete) return true;
    return streaming_body_ && c.body_parser && c.body_parser->is_done();
}

// Ends a stream the handler left open, sending its head first if that is still due. true says that
// there was a stream to end, not that its end reached the client.
asio::awaitable<bool> RequestContext::FinishOpenStream() {
    if (!stream_ || stream_->finished || connection_->taken_over) co_return false;
    co_await StreamFinish();
    co_return true;
}

asio::awaitable<void> RequestContext::Reply(int status, std::string_view content_type, std::string body,
                                            Headers extra) {
    Connection& c = *connection_;
    if (head_sent_ || c.taken_over) {
        spdlog::warn("⚠️ 重复应答被忽略: {}", LogText(path_));
        co_return;
    }
    head_sent_ = true;
    status_ = status;
    stream_.reset();  // a stream head fixed earlier is dropped: this answer replaces it
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), c.request.version()};
    if (!content_type.empty()) res.set(bhttp::field::content_type, SanitizeHeaderValue(content_type));
    // `extra` is applied after the CORS headers and set() replaces, so a header of the same name
    // in `extra` wins.
    for (const auto& [k, v] : cors_headers_) res.set(k, v);
    for (const auto& [k, v] : extra) res.set(SanitizeHeaderValue(k), SanitizeHeaderValue(v));
    res.keep_alive(keep_alive());
    error_code ec;
    if (IsHead(c)) {
        // A HEAD answer has the headers alone but states the length of the body a GET would have
        // brought; 1xx, 204 and 304 answers state none.
        bhttp::response<bhttp::empty_body> head{res.base()};
        if (status >= 200 && status != 204 && status != 304) head.content_length(body.size());
        ec = co_await WriteWithDeadline(c, head);
    } else {
        res.body() = std::move(body);
        res.prepare_payload();
        ec = co_await WriteWithDeadline(c, res);
    }
    if (ec) broken_ = true;
}

asio::awaitable<void> RequestContext::ReplyJson(int status, const json::Json& value, Headers extra) {
    co_await Reply(status, "application/json; charset=utf-8", json::dump(value), std::move(extra));
}

asio::awaitable<void> RequestContext::ReplyError(int status, std::string_view text) {
    json::Json body = json::Json::object();
    body["error"] = std::string(text);
    co_await ReplyJson(status, body);
}

// Only records the head. It is sent by the first StreamWrite or by StreamFinish, and until then a
// Reply can still take its place.
void RequestContext::SetStreamHead(int status, Headers headers, std::optional<std::uint64_t> content_length) {
    stream_ = std::make_unique<StreamState>();
    stream_->status = status;
    stream_->headers = std::move(headers);
    stream_->content_length = content_length;
}

namespace {

asio::awaitable<bool> WriteStreamHead(Connection& c, RequestContext& ctx, int status, const Headers& headers,
                                      const Headers& cors, std::optional<std::uint64_t> length, bool keep) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), c.request.version()};
    for (const auto& [k, v] : cors) res.set(k, v);
    for (const auto& [k, v] : headers) res.set(SanitizeHeaderValue(k), SanitizeHeaderValue(v));
    if (length) {
        res.content_length(*length);
    } else if (!IsHead(c)) {
        res.chunked(true);
    }
    res.keep_alive(keep);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    error_code ec;
    Deadline deadline(c, c.write_timeout);
    co_await bhttp::async_write_header(c.stream, sr, Redirect(ec));
    co_return !ec;
}

}  // namespace

// Empty `data` still sends the head if it is due, which StreamFinish relies on.
asio::awaitable<bool> RequestContext::StreamWrite(std::string_view data) {
    const std::array<std::string_view, 1> one{data};
    co_return co_await StreamWritePieces(one);
}

asio::awaitable<bool> RequestContext::StreamWritePieces(std::span<const std::string_view> pieces) {
    Connection& c = *connection_;
    if (head_sent_ && (!stream_ || !stream_->head_written)) co_return false;  // answered otherwise already
    if (!stream_) SetStreamHead(200, {}, std::nullopt);
    if (broken_ || c.taken_over || stream_->finished) co_return false;
    if (c.gone) {
        broken_ = true;
        co_return false;
    }
    if (!head_sent_) {
        head_sent_ = true;
        stream_->head_written = true;
        status_ = stream_->status;
        if (!co_await WriteStreamHead(c, *this, stream_->status, stream_->headers, cors_headers_,
                                      stream_->content_length, keep_alive())) {
            broken_ = true;
            co_return false;
        }
    }
    // The pieces are dropped but reported as written, so a handler need not treat HEAD apart.
    // `written` stays 0, which is why StreamFinish leaves HEAD before its length check.
    if (IsHead(c)) co_return true;
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    // Bytes still allowed by the announced length. With 10 announced and 8 written, pieces of 3
    // and 4 bytes shrink to 2 and 0, and exactly 10 go out.
    std::uint64_t room = stream_->content_length ? *stream_->content_length - stream_->written
                                                 : std::numeric_limits<std::uint64_t>::max();
    std::size_t size = 0;
    for (std::string_view piece : pieces) {
        if (piece.size() > room) {
            piece = piece.substr(0, static_cast<std::size_t>(room));
            broken_ = true;  // more than announced: the connection cannot be reused
        }
        room -= piece.size();
        size += piece.size();
        if (!piece.empty()) buffers.push_back(asio::buffer(piece));
    }
    // An empty chunk is the end mark of a chunked body, so writing nothing must send nothing.
    if (size == 0) co_return true;
    const error_code ec = co_await WriteBuffers(c, buffers, /*as_chunk=*/!stream_->content_length);
    if (ec) {
        broken_ = true;
        co_return false;
    }
    stream_->written += size;
    co_return true;
}

asio::awaitable<bool> RequestContext::StreamFinish() {
    Connection& c = *connection_;
    if (head_sent_ && (!stream_ || !stream_->head_written)) co_return false;  // answered otherwise already
    if (!stream_) SetStreamHead(200, {}, std::nullopt);
    if (stream_->finished) co_return !broken_;
    if (!head_sent_) {
        if (!co_await StreamWrite({})) {
            stream_->finished = true;
            co_return false;
        }
    }
    stream_->finished = true;
    if (broken_) co_return false;
    if (IsHead(c)) co_return true;
    // A client makes up for missing bytes from whatever comes next: with 10 announced and 8
    // written, it would take the first 2 bytes of the next answer. Such a connection is not
    // reused.
    if (stream_->content_length) {
        if (stream_->written != *stream_->content_length) broken_ = true;  // short body: close
        co_return !broken_;
    }
    error_code ec;
    {
        Deadline deadline(c, c.write_timeout);
        co_await asio::async_write(c.stream, bhttp::make_chunk_last(), Redirect(ec));
    }
    if (ec) broken_ = true;
    co_return !broken_;
}

namespace {

// The end of a read is reported as EOF both after the peer's FIN and, when
// the error was taken by an earlier call, after its reset: the socket's own
// state tells them apart (closed after a reset, waiting to close after a FIN).
bool PeerReset(tcp::socket& socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
    return info.tcpi_state == TCP_CLOSE;
}

}  // namespace

void RequestContext::WatchClientGone(std::function<void()> on_gone) {
    auto c = connection_;
    // A later call replaces the callback but starts no second reader: one watch serves the
    // connection.
    c->on_gone = std::move(on_gone);
    if (c->watching) return;
    c->watching = true;
    asio::co_spawn(
        c->stream.get_executor(),
        [c]() -> asio::awaitable<void> {
            char scratch[1024];
            error_code ec;
            // Whatever arrives is thrown away until a read fails. A body still being read would
            // lose bytes to this loop, so the watch must start after the body is complete.
            while (!ec) {
                // This read waits as long as the answer takes: only writes have deadlines now.
                c->stream.expires_never();
                co_await c->stream.async_read_some(asio::buffer(scratch), Redirect(ec));
            }
            // A client that only half-closed (sent its request, then FIN) still
            // reads its answer: only a reset socket counts as gone. A client
            // that closed for good with a FIN is found by the next write.
            if (ec == asio::error::eof && !PeerReset(c->stream.socket())) co_return;
            // Set before the callback runs, so that ClientGone() is already true inside it.
            c->gone = true;
            if (c->on_gone) {
                // Moved out first: the callback runs once, and what it captured is freed when this
                // block ends.
                auto fn = std::move(c->on_gone);
                c->on_gone = nullptr;
                fn();
            }
        },
        LogExceptions{"client-gone watch"});
}

bool RequestContext::ClientGone() const { return connection_->gone; }

std::optional<std::uint64_t> RequestContext::RequestContentLength() const {
    auto it = connection_->request.find(bhttp::field::content_length);
    if (it == connection_->request.end()) return std::nullopt;
    std::uint64_t n = 0;
    for (char ch : it->value()) {
        if (ch < '0' || ch > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    return n;
}

namespace {

// A body the client sent wrong (a bad chunk, a trailer over the buffer),
// as against a connection that broke or stalled.
bool MalformedBody(const error_code& ec) {
    // Both codes share the category tested below but mean that the connection ended early, so they
    // must be sorted out first.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return false;
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() ||
           ec == bhttp::error::buffer_overflow;
}

}  // namespace

// Files a failed body read under one of two headings: malformed, or cut off with a status, 408 for
// a deadline that ran out and 499 for other breaks. Either way the connection is not reused.
void RequestContext::NoteBodyFailure(const boost::system::error_code& ec) {
    broken_ = true;
    body_malformed_ = MalformedBody(ec);
    if (!body_malformed_) body_cut_ = ec == beast::error::timeout ? 408 : 499;
}

// Sends nothing: the status is only recorded, and keep_alive() is false from here on.
void RequestContext::EndUnanswered(int status) {
    broken_ = true;
    status_ = status;
}

// Returns the number of bytes put into `buffer`; 0 means the end of the body, no body to stream,
// or an empty `buffer`. Failures are thrown after NoteBodyFailure has recorded them.
asio::awaitable<std::size_t> RequestContext::ReadBodySome(std::span<char> buffer) {
    Connection& c = *connection_;
    if (!streaming_body_ || c.head_only_complete || !c.body_parser || buffer.empty()) co_return 0;
    auto& parser = *c.body_parser;
    if (!c.continue_sent) {
        // The client may hold its body back until told to go on, so this comes before the first
        // read.
        c.continue_sent = true;
        if (const error_code ec = co_await AnswerExpectContinue(c)) {
            NoteBodyFailure(ec);
            throw boost::system::system_error(ec);
        }
    }
    // A read may take in only framing, such as a chunk's size line, and yield no body bytes.
    // Returning 0 then would look like the end, so the loop reads on.
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = buffer.data();
        body.size = buffer.size();
        error_code ec;
        {
            // One read at a time, each with a fresh deadline: a slow upload
            // that keeps arriving is never cut, a stalled one is.
            Deadline deadline(c, c.read_timeout);
            co_await bhttp::async_read_some(c.stream, c.buffer, parser, Redirect(ec));
        }
        // need_buffer only says that `buffer` is full, which is a normal result here.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
            NoteBodyFailure(ec);
            throw boost::system::system_error(ec);
        }
        // `body.size` is now the room left over: 4096 offered and 1000 left means 3096 read.
        const std::size_t got = buffer.size() - body.size;
        if (got > 0) co_return got;
    }
    co_return 0;
}

// Waits for body bytes without holding memory for them, for use before ReadBodySome. Bytes already
// in the read buffer end it at once: they have left the socket, which might not become readable
// again.
asio::awaitable<void> RequestContext::WaitBodyReadable() {
    Connection& c = *connection_;
    // The first read may owe the client its "100 Continue": ReadBodySome sends it.
    if (!streaming_body_ || c.head_only_complete || !c.body_parser || c.body_parser->is_done() ||
        !c.continue_sent || c.buffer.size() > 0)
        co_return;
    c.buffer.shrink_to_fit();  // nothing buffered: the read buffer is made again when bytes come
    // The wait is on the bare socket, which the stream's own deadlines do not cover, so it needs a
    // timer.
    asio::steady_timer deadline(c.executor, c.read_timeout);
    deadline.async_wait([weak = std::weak_ptr<Connection>(connection_)](const error_code& ec) {
        if (ec) return;
        if (auto held = weak.lock()) {
            error_code ignored;
            held->stream.socket().cancel(ignored);
        }
    });
    error_code ec;
    co_await c.stream.socket().async_wait(tcp::socket::wait_read, Redirect(ec));
    deadline.cancel();
    if (ec) {
        // The timer's cancel shows up as operation_aborted; turned into a timeout, it is recorded
        // as 408 and not 499.
        if (ec == asio::error::operation_aborted) ec = beast::error::timeout;
        NoteBodyFailure(ec);
        throw boost::system::system_error(ec);
    }
}

// Sends nothing itself. From here on Reply and StreamWrite send nothing and keep_alive() is false,
// which leaves the socket to the handler. A status set earlier is kept; otherwise 101 is recorded.
void RequestContext::TakeOver() {
    connection_->taken_over = true;
    connection_->handed_over = true;
    head_sent_ = true;
    if (status_ == 0) status_ = 101;
}

}  // namespace larkhome::server::http
