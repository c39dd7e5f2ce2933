#include "http/server.h"

#include "http/beast_access.h"
#include "http/context.h"
#include "http/log_text.h"
#include "http/lru_map.h"
#include "larkhome/common/log.h"

#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace larkhome::server::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

auto Redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool IsHead(const Connection& c) { return c.request.method() == bhttp::verb::head; }

// Path for the access log: printable, never the query string.
std::string LoggablePath(std::string_view path) { return LogText(path); }

// Each read or write arms the stream's deadline itself and disarms it after,
// so nothing later (a WebSocket taking the stream over, the client-gone
// watch) inherits a deadline meant for another operation.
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
asio::awaitable<error_code> WriteWithDeadline(Connection& c, Message& message) {
    bhttp::serializer<Message::is_request::value, typename Message::body_type, typename Message::fields_type> sr{
        message};
    error_code ec;
    while (!ec && !sr.is_done()) {
        Deadline deadline(c, c.write_timeout);
        co_await bhttp::async_write_some(c.stream, sr, Redirect(ec));
    }
    co_return ec;
}

// Pieces of a large write, each with its own deadline.
constexpr std::size_t kWritePiece = 64 * 1024;

asio::awaitable<error_code> WriteBytes(Connection& c, std::string_view bytes, bool as_chunks = false) {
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

// The local time of the access log, formatted once per second per thread
// (localtime_r takes a process-wide lock on every call).
const char* AccessLogTime() {
    thread_local std::time_t shown = -1;
    thread_local char when[32] = {};
    const std::time_t now = std::time(nullptr);
    if (now != shown) {
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
        shown = now;
    }
    return when;
}

void AccessLog(const RequestContext& ctx, std::chrono::steady_clock::duration took) {
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "[LARKHOME] {} | {:3d} | {:>10.3f}ms | {:>15} | {:<7} \"{}\"\n",
                   AccessLogTime(), ctx.status(), ms, ctx.remote_address(), LoggablePath(ctx.method()),
                   LoggablePath(ctx.path()));
    larkhome::log::write_access_line(std::string_view(line.data(), line.size()));
}

}  // namespace

// ---------------------------------------------------------------------------
// RequestContext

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

asio::awaitable<bool> RequestContext::FinishOpenStream() {
    if (!stream_ || stream_->finished || connection_->taken_over) co_return false;
    co_await StreamFinish();
    co_return true;
}

asio::awaitable<void> RequestContext::Reply(int status, std::string_view content_type, std::string body,
                                            Headers extra) {
    Connection& c = *connection_;
    if (head_sent_ || c.taken_over) {
        spdlog::warn("⚠️ 重复应答被忽略: {}", LoggablePath(path_));
        co_return;
    }
    head_sent_ = true;
    status_ = status;
    stream_.reset();  // a stream head fixed earlier is dropped: this answer replaces it
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), c.request.version()};
    if (!content_type.empty()) res.set(bhttp::field::content_type, SanitizeHeaderValue(content_type));
    for (const auto& [k, v] : cors_headers_) res.set(k, v);
    for (const auto& [k, v] : extra) res.set(SanitizeHeaderValue(k), SanitizeHeaderValue(v));
    res.keep_alive(keep_alive());
    error_code ec;
    if (IsHead(c)) {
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

asio::awaitable<bool> RequestContext::StreamWrite(std::string_view data) {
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
    if (IsHead(c) || data.empty()) co_return true;
    error_code ec;
    if (stream_->content_length) {
        const std::uint64_t room = *stream_->content_length - stream_->written;
        if (data.size() > room) {
            data = data.substr(0, room);
            broken_ = true;  // more than announced: the connection cannot be reused
        }
        ec = co_await WriteBytes(c, data);
    } else {
        ec = co_await WriteBytes(c, data, /*as_chunks=*/true);
    }
    if (ec) {
        broken_ = true;
        co_return false;
    }
    stream_->written += data.size();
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
    c->on_gone = std::move(on_gone);
    if (c->watching) return;
    c->watching = true;
    asio::co_spawn(
        c->stream.get_executor(),
        [c]() -> asio::awaitable<void> {
            char scratch[1024];
            error_code ec;
            while (!ec) {
                // This read waits as long as the answer takes: only writes have deadlines now.
                c->stream.expires_never();
                co_await c->stream.async_read_some(asio::buffer(scratch), Redirect(ec));
            }
            // A client that only half-closed (sent its request, then FIN) still
            // reads its answer: only a reset socket counts as gone. A client
            // that closed for good with a FIN is found by the next write.
            if (ec == asio::error::eof && !PeerReset(c->stream.socket())) co_return;
            c->gone = true;
            if (c->on_gone) {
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
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return false;
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() ||
           ec == bhttp::error::buffer_overflow;
}

}  // namespace

asio::awaitable<std::size_t> RequestContext::ReadBodySome(std::span<char> buffer) {
    Connection& c = *connection_;
    if (!streaming_body_ || c.head_only_complete || !c.body_parser || buffer.empty()) co_return 0;
    auto& parser = *c.body_parser;
    if (!c.continue_sent) {
        c.continue_sent = true;
        auto expect = c.request.find(bhttp::field::expect);
        if (expect != c.request.end() && beast::iequals(expect->value(), "100-continue")) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            const error_code ec = co_await WriteBytes(c, std::string_view(kContinue, sizeof kContinue - 1));
            if (ec) {
                broken_ = true;
                throw boost::system::system_error(ec);
            }
        }
    }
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
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
            broken_ = true;
            body_malformed_ = MalformedBody(ec);
            throw boost::system::system_error(ec);
        }
        const std::size_t got = buffer.size() - body.size;
        if (got > 0) co_return got;
    }
    co_return 0;
}

asio::awaitable<void> RequestContext::WaitBodyReadable() {
    Connection& c = *connection_;
    // The first read may owe the client its "100 Continue": ReadBodySome sends it.
    if (!streaming_body_ || c.head_only_complete || !c.body_parser || c.body_parser->is_done() || !c.continue_sent ||
        c.buffer.size() > 0)
        co_return;
    c.buffer.shrink_to_fit();  // nothing buffered: the read buffer is made again when bytes come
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
        broken_ = true;
        throw boost::system::system_error(ec == asio::error::operation_aborted ? beast::error::timeout : ec);
    }
}

void RequestContext::TakeOver() {
    connection_->taken_over = true;
    connection_->handed_over = true;
    head_sent_ = true;
    if (status_ == 0) status_ = 101;
}


// ---------------------------------------------------------------------------
// Server

namespace {

bool QuietReadError(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == beast::error::timeout || ec == asio::error::bad_descriptor;
}

void CloseSocket(Connection& c) {
    error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c.stream.socket().close(ignored);
}

// Answered before its body was read (refused upload, 401, 413): closing now
// would reset the connection while the client still sends, and a reset can
// destroy the answer before the client reads it. So the sending side closes
// first and what still arrives is read and dropped, for a short while only.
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

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    asio::io_context& io;
    Router router;
    ServerOptions options;
    Relay* relay;
    // The accept loop and the stop both touch the acceptor: one strand for both.
    asio::strand<asio::io_context::executor_type> accept_strand;
    tcp::acceptor acceptor;

    // Live connections, what each is counted under (its client address
    // until a request passes the token guard, then its account; nothing for a
    // trusted proxy's connection before its first head) and how many each
    // holds (any thread).
    struct Live {
        std::weak_ptr<Connection> connection;
        asio::ip::address peer;
        std::string counted;  // a key of `held`; "" = not counted
    };
    mutable std::mutex mu;
    std::unordered_map<Connection*, Live> live;
    std::unordered_map<std::string, std::size_t> held;
    // When a refusal was last logged, per key: at most one line a second each.
    LruMap<std::string, std::chrono::steady_clock::time_point> refusal_logged{4096};
    std::atomic<bool> stopping{false};

    Impl(asio::io_context& io_, Router r, ServerOptions o, Relay* app)
        : io(io_), router(std::move(r)), options(o), relay(app), accept_strand(asio::make_strand(io_)), acceptor(accept_strand) {}

    // Files a new connection, counted under its address unless it comes from
    // a trusted proxy; false when that address holds its share already.
    bool Admit(const std::shared_ptr<Connection>& c, const asio::ip::address& peer);
    // Counts the connection under `key` from now on; false (and counted as
    // before) when `key` holds `cap` connections already.
    bool Recount(Connection* c, const std::string& key, std::size_t cap);
    // A request of a trusted proxy's connection counts under the client
    // address its head names; false when that address holds its share.
    bool CountForwardedClient(Connection& c);
    void LogRefusal(const std::string& key, std::string_view what, std::size_t cap);
    void Release(Connection* c);
    std::vector<std::shared_ptr<Connection>> Snapshot() const;

    asio::awaitable<void> AcceptLoop();
    asio::awaitable<void> Session(std::shared_ptr<Connection> c);
    asio::awaitable<void> Serve(std::shared_ptr<Connection> c);
    asio::awaitable<void> Handle(std::shared_ptr<Connection> c, bhttp::request_parser<bhttp::empty_body>& hp,
                                 RequestContext& ctx);
    asio::awaitable<bool> ReadBody(Connection& c, bhttp::request_parser<bhttp::empty_body>& hp,
                                   RequestContext& ctx, std::size_t limit);
};

Server::Server(asio::io_context& io, Router router, ServerOptions options, Relay* relay)
    : impl_(std::make_shared<Impl>(io, std::move(router), options, relay)) {}

Server::~Server() = default;

void Server::Listen(const std::string& host, std::uint16_t port) {
    tcp::endpoint endpoint;
    if (host.empty()) {
        endpoint = tcp::endpoint(tcp::v6(), port);
    } else {
        endpoint = tcp::endpoint(asio::ip::make_address(host), port);
    }
    auto& a = impl_->acceptor;
    error_code ec;
    a.open(endpoint.protocol(), ec);
    if (ec && host.empty()) {  // no IPv6 on this machine: all IPv4 interfaces
        endpoint = tcp::endpoint(tcp::v4(), port);
        ec = {};
        a.open(endpoint.protocol(), ec);
    }
    if (ec) throw boost::system::system_error(ec);
    if (endpoint.protocol() == tcp::v6() && host.empty()) a.set_option(asio::ip::v6_only(false));
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind(endpoint);
    a.listen(asio::socket_base::max_listen_connections);
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::Start() {
    asio::co_spawn(impl_->accept_strand, impl_->AcceptLoop(), LogExceptions{"http accept loop"});
}

void Server::StopAccepting() {
    auto impl = impl_;
    impl->stopping = true;
    asio::post(impl->accept_strand, [impl] {
        error_code ignored;
        impl->acceptor.close(ignored);
    });
    for (auto& c : impl->Snapshot()) {
        c->closing = true;
        asio::post(c->executor, [c] {
            if (c->waiting_for_head && !c->taken_over) CloseSocket(*c);
        });
    }
}

void Server::CloseAll() {
    for (auto& c : impl_->Snapshot()) {
        c->closing = true;
        asio::post(c->executor, [c] {
            if (!c->taken_over) CloseSocket(*c);
        });
    }
}

std::size_t Server::ConnectionCount(bool with_taken_over) const {
    std::size_t n = 0;
    for (const auto& c : impl_->Snapshot())
        if (with_taken_over || !c->handed_over) ++n;
    return n;
}

namespace {

std::string AccountKey(std::uint64_t user_id) { return "account:" + std::to_string(user_id); }

}  // namespace

bool Server::Impl::Admit(const std::shared_ptr<Connection>& c, const asio::ip::address& peer) {
    c->via_proxy = !options.trusted_proxies.empty() && options.trusted_proxies.Contains(peer);
    std::string key = c->via_proxy ? std::string() : c->remote_address;
    std::lock_guard lock(mu);
    if (!key.empty()) {
        auto it = held.find(key);
        if (options.max_connections_per_address > 0 && it != held.end() &&
            it->second >= options.max_connections_per_address)
            return false;
        ++held[key];
    }
    live.emplace(c.get(), Live{c, peer, std::move(key)});
    return true;
}

bool Server::Impl::Recount(Connection* c, const std::string& key, std::size_t cap) {
    std::lock_guard lock(mu);
    auto entry = live.find(c);
    if (entry == live.end() || entry->second.counted == key) return true;
    std::size_t& now = held[key];
    if (cap > 0 && now >= cap) {
        if (now == 0) held.erase(key);
        return false;
    }
    ++now;
    if (auto old = held.find(entry->second.counted); old != held.end() && --old->second == 0) held.erase(old);
    entry->second.counted = key;
    return true;
}

bool Server::Impl::CountForwardedClient(Connection& c) {
    if (!c.via_proxy) return true;
    asio::ip::address peer;
    {
        std::lock_guard lock(mu);
        auto entry = live.find(&c);
        if (entry == live.end()) return true;
        peer = entry->second.peer;
    }
    std::string forwarded;
    for (const auto& field : c.request) {
        if (!beast::iequals(field.name_string(), "X-Forwarded-For")) continue;
        if (!forwarded.empty()) forwarded += ',';
        forwarded.append(field.value());
    }
    c.remote_address = ClientAddress(peer, forwarded, options.trusted_proxies).to_string();
    // One proxy connection carries many clients in turn: each request counts anew.
    c.counted_account = 0;
    if (Recount(&c, c.remote_address, options.max_connections_per_address)) return true;
    LogRefusal(c.remote_address, c.remote_address, options.max_connections_per_address);
    return false;
}

void Server::Impl::LogRefusal(const std::string& key, std::string_view what, std::size_t cap) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu);
        auto& last = refusal_logged[key];
        if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(1)) return;
        last = now;
    }
    spdlog::warn("🚫 连接数已达上限，已拒绝: {} (上限 {})", LogText(what), cap);
}

void Server::Impl::Release(Connection* c) {
    std::lock_guard lock(mu);
    auto entry = live.find(c);
    if (entry == live.end()) return;
    if (auto it = held.find(entry->second.counted); it != held.end() && --it->second == 0) held.erase(it);
    live.erase(entry);
}

std::vector<std::shared_ptr<Connection>> Server::Impl::Snapshot() const {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(mu);
    out.reserve(live.size());
    for (const auto& [raw, entry] : live)
        if (auto c = entry.connection.lock()) out.push_back(std::move(c));
    return out;
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
        error_code ec;
        asio::any_io_executor home =
            options.connection_executor ? options.connection_executor() : asio::any_io_executor(asio::make_strand(io));
        tcp::socket socket = co_await acceptor.async_accept(home, Redirect(ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || stopping) co_return;
            // Out of descriptors and the like: keep serving the others.
            asio::steady_timer pause(accept_strand, std::chrono::milliseconds(50));
            co_await pause.async_wait(Redirect(ec));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto c = std::make_shared<Connection>(std::move(socket), options.header_limit);
        c->read_timeout = options.read_timeout;
        c->write_timeout = options.write_timeout;
        asio::ip::address peer;
        auto remote = c->stream.socket().remote_endpoint(ec);
        if (!ec) {
            peer = Unmapped(remote.address());
            c->remote_address = peer.to_string();
        }
        if (!Admit(c, peer)) {
            // One address holding its whole share: this connection is closed unread.
            LogRefusal(c->remote_address, c->remote_address, options.max_connections_per_address);
            CloseSocket(*c);
            continue;
        }
        const auto executor = c->executor;
        asio::co_spawn(executor, Session(std::move(c)), LogExceptions{"http connection"});
    }
}

// The edge of one connection: whatever the request handling throws ends this
// connection only, never the I/O thread.
asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Connection> c) {
    auto self = shared_from_this();
    // The hold keeps the connection object (its key in the caps) until the place is given up.
    c->cap_hold = std::shared_ptr<void>(nullptr, [self, c](void*) { self->Release(c.get()); });
    struct Slot {
        Connection& c;
        ~Slot() { c.cap_hold.reset(); }  // a tunnel's copy, if any, now holds the place alone
    } slot{*c};
    try {
        co_await Serve(c);
    } catch (const std::exception& e) {
        spdlog::error("💥 连接异常结束: {}: {}", c->remote_address, LogText(e.what()));
    } catch (...) {
        spdlog::error("💥 连接异常结束: {}", c->remote_address);
    }
    if (c->taken_over) co_return;
    error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c->stream.socket().close(ignored);
}

asio::awaitable<void> Server::Impl::Serve(std::shared_ptr<Connection> c) {
    while (!stopping && !c->closing) {
        bhttp::request_parser<bhttp::empty_body> hp;
        hp.header_limit(options.header_limit);
        hp.body_limit(std::numeric_limits<std::uint64_t>::max())  /* boost::none misbehaves in 1.74 */;
        error_code ec;
        c->waiting_for_head = true;
        {
            Deadline deadline(*c, options.read_timeout);
            co_await bhttp::async_read_header(c->stream, c->buffer, hp, Redirect(ec));
        }
        c->waiting_for_head = false;
        if (ec) {
            if (!QuietReadError(ec)) {
                // Malformed or oversized head: a plain 400 and close.
                bhttp::response<bhttp::string_body> res{bhttp::status::bad_request, 11};
                res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
                res.body() = "400 Bad Request";
                spdlog::debug("bad request head: {}", ec.message());
                res.keep_alive(false);
                res.prepare_payload();
                (void)co_await WriteWithDeadline(*c, res);
            }
            co_return;
        }
        const auto started = std::chrono::steady_clock::now();
        c->request = std::move(hp.get());  // the head is kept once: the parser goes on with its state alone
        c->body_parser.reset();
        c->head_only_complete = hp.is_done();
        c->continue_sent = false;

        bool keep = false;
        bool unread_body = false;
        {
            RequestContext ctx(c, relay);
            co_await Handle(c, hp, ctx);
            c->on_gone = nullptr;  // the handler is done: its callback must not run later
            co_await ctx.FinishOpenStream();
            if (!c->taken_over && !ctx.replied()) {
                if (ctx.body_malformed()) {
                    co_await ctx.ReplyError(400, "请求体读取失败");
                } else {
                    spdlog::warn("⚠️ 处理函数未作应答: {} {}", LoggablePath(ctx.method()), LoggablePath(ctx.path()));
                    co_await ctx.ReplyError(500, "服务器内部错误");
                }
            }
            AccessLog(ctx, std::chrono::steady_clock::now() - started);
            keep = ctx.keep_alive();
            unread_body = !ctx.BodyComplete();
        }
        if (c->taken_over) co_return;
        if (!keep) {
            if (unread_body) co_await DrainBeforeClose(*c);
            co_return;
        }
    }
}

// Reads an ordinary body whole (within `limit`); false when it has answered
// the request itself (too large, unreadable).
asio::awaitable<bool> Server::Impl::ReadBody(Connection& c, bhttp::request_parser<bhttp::empty_body>& hp,
                                             RequestContext& ctx, std::size_t limit) {
    bhttp::request_parser<bhttp::string_body> sp{std::move(hp)};
    sp.body_limit(limit);
    error_code ec;
    if (auto expect = c.request.find(bhttp::field::expect);
        expect != c.request.end() && beast::iequals(expect->value(), "100-continue")) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        ec = co_await WriteBytes(c, std::string_view(kContinue, sizeof kContinue - 1));
    }
    if (!ec) {
        // One deadline for the whole body: it is small.
        Deadline deadline(c, options.read_timeout);
        co_await bhttp::async_read(c.stream, c.buffer, sp, Redirect(ec));
    }
    if (ec == bhttp::error::body_limit) {
        // The rest of the body is left unread: the answer closes the connection.
        ctx.set_broken();
        co_await ctx.ReplyError(413, "请求体过大");
        co_return false;
    }
    if (ec) {
        ctx.set_broken();
        if (ec != beast::error::timeout && ec != asio::error::operation_aborted)
            co_await ctx.ReplyError(400, "请求体读取失败");
        co_return false;
    }
    ctx.set_body(std::move(sp.get().body()));
    co_return true;
}

namespace {

asio::awaitable<void> ReplyTooManyConnections(RequestContext& ctx) {
    ctx.set_broken();
    json::Json body = json::Json::object();
    body["error"] = "连接数过多，请稍后重试";
    Headers wait;  // built apart: a braced list inside co_await trips GCC 12
    wait.emplace_back("Retry-After", "5");
    co_await ctx.ReplyJson(429, body, std::move(wait));
}

}  // namespace

asio::awaitable<void> Server::Impl::Handle(std::shared_ptr<Connection> c,
                                           bhttp::request_parser<bhttp::empty_body>& hp, RequestContext& ctx) {
    if (!CountForwardedClient(*c)) {
        co_await ReplyTooManyConnections(ctx);
        co_return;
    }
    // Cross-origin layer, before routing.
    std::optional<std::string> origin;
    if (auto it = c->request.find(bhttp::field::origin); it != c->request.end())
        origin = std::string(it->value());
    const auto cors = DecideCors(ctx.method(), origin, ctx.header("Host"));
    if (cors.kind == CorsDecision::Kind::kPreflight) {
        co_await ctx.Reply(204, "", "", cors.headers);
        co_return;
    }
    if (cors.kind == CorsDecision::Kind::kActual) ctx.set_cors_headers(cors.headers);

    auto match = router.Match(ctx.method(), ctx.path());
    if (!match) {
        co_await ctx.Reply(404, "text/plain", "404 page not found");
        co_return;
    }
    // A path or query value holding an encoded NUL would be cut or dropped
    // further on, and a search would then quietly widen: refuse it instead.
    if (ctx.target().find("%00") != std::string::npos) {
        co_await ctx.ReplyError(400, "请求参数不合法: 请求地址不能包含空字符");
        co_return;
    }
    const Route& route = *match->route;
    ctx.set_route_params(std::move(match->params));
    ctx.set_streaming_body(route.options.streaming_body);

    const std::size_t limit = route.options.body_limit ? route.options.body_limit : options.body_limit;
    const bool body_pending = !route.options.streaming_body && !hp.is_done();
    if (route.options.streaming_body) {
        if (!hp.is_done()) {
            c->body_parser.emplace(std::move(hp));
            c->body_parser->body_limit(std::numeric_limits<std::uint64_t>::max())  /* boost::none misbehaves in 1.74 */;
        }
    } else if (body_pending) {
        if (auto length = ctx.RequestContentLength(); length && *length > limit) {
            co_await ctx.ReplyError(413, "请求体过大");
            co_return;
        }
    }

    std::string failure;
    try {
        // The guard runs before any body byte is read: a caller without a valid
        // token costs no more than its head.
        bool go_on = true;
        for (const auto& step : route.middleware) {
            if (!co_await step(ctx)) {
                go_on = false;
                break;
            }
        }
        // Past the guard the connection counts against its account, no more
        // against its address: one account's tunnels never crowd out the
        // household (or, behind a proxy, everyone).
        if (go_on && ctx.user_id != 0 && ctx.user_id != c->counted_account) {
            if (Recount(c.get(), AccountKey(ctx.user_id), options.max_connections_per_account)) {
                c->counted_account = ctx.user_id;
            } else {
                LogRefusal(AccountKey(ctx.user_id), "UserID=" + std::to_string(ctx.user_id),
                           options.max_connections_per_account);
                co_await ReplyTooManyConnections(ctx);
                go_on = false;
            }
        }
        if (go_on && body_pending) go_on = co_await ReadBody(*c, hp, ctx, limit);
        if (go_on) co_await route.handler(ctx);
    } catch (const std::exception& e) {
        failure = e.what();
        // Database drivers append the statement and its bound values (which may
        // hold a password hash): those never reach the log.
        if (auto cut = failure.find(" while executing "); cut != std::string::npos) failure.resize(cut);
        if (failure.empty()) failure = "unknown error";
    } catch (...) {
        failure = "unknown error";
    }
    if (failure.empty()) co_return;
    // Crash guard: a failing handler gets a 500 answer; the process goes on.
    spdlog::error("💥 请求处理异常: {} {}: {}", LoggablePath(ctx.method()), LoggablePath(ctx.path()),
                  LogText(failure));
    if (c->taken_over) co_return;
    if (!ctx.replied()) {
        co_await ctx.ReplyError(500, "服务器内部错误");
    } else {
        ctx.set_broken();  // a half-sent answer: close the connection
    }
}

}  // namespace larkhome::server::http
