// The accept loop and the connection session: each accepted connection is
// admitted under the caps, then serves its requests one after the other
// (head, cross-origin layer, route, guard, body, handler, access log) until
// it closes (server.h).
#include "http/server.h"

#include "http/access_log.h"
#include "http/beast_access.h"
#include "http/connection_caps.h"
#include "http/context.h"
#include "http/deadline.h"
#include "http/log_text.h"
#include "larkhome/common/log.h"
#include "larkhome/common/relay_texts.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>

namespace larkhome::server::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    asio::io_context& io;
    Router router;
    ServerOptions options;
    Relay* relay;
    // The accept loop and the stop both touch the acceptor: one strand for both.
    asio::strand<asio::io_context::executor_type> accept_strand;
    tcp::acceptor acceptor;
    // The live connections and what each is counted under.
    ConnectionCaps caps;
    std::atomic<bool> stopping{false};
    // Whether X-Forwarded-For from an undeclared local proxy was reported.
    std::atomic<bool> undeclared_proxy_logged{false};

    Impl(asio::io_context& io_, Router r, ServerOptions o, Relay* app)
        : io(io_),
          router(std::move(r)),
          options(std::move(o)),
          relay(app),
          accept_strand(asio::make_strand(io_)),
          acceptor(accept_strand),
          caps({options.max_connections_per_address, options.max_connections_per_account},
               options.trusted_proxies) {}

    // A request of a trusted proxy's connection counts under the client
    // address its head names; false when that address holds its share.
    bool CountForwardedClient(Connection& c);
    // X-Forwarded-For from a local or private peer that is no trusted proxy:
    // most likely a reverse proxy the operator forgot to declare. Said once.
    void WarnOfUndeclaredProxy(const Connection& c);

    asio::awaitable<void> AcceptLoop();
    asio::awaitable<void> Session(std::shared_ptr<Connection> c);
    asio::awaitable<void> Serve(std::shared_ptr<Connection> c);
    asio::awaitable<void> Handle(std::shared_ptr<Connection> c, bhttp::request_parser<bhttp::empty_body>& hp,
                                 RequestContext& ctx);
    asio::awaitable<bool> ReadBody(Connection& c, bhttp::request_parser<bhttp::empty_body>& hp,
                                   RequestContext& ctx, std::size_t limit);
};

Server::Server(asio::io_context& io, Router router, ServerOptions options, Relay* relay)
    : impl_(std::make_shared<Impl>(io, std::move(router), std::move(options), relay)) {}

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
    for (auto& c : impl->caps.Snapshot()) {
        c->closing = true;
        asio::post(c->executor, [c] {
            if (c->waiting_for_head && !c->taken_over) CloseSocket(*c);
        });
    }
}

void Server::CloseAll() {
    for (auto& c : impl_->caps.Snapshot()) {
        c->closing = true;
        asio::post(c->executor, [c] {
            if (!c->taken_over) CloseSocket(*c);
        });
    }
}

std::size_t Server::ConnectionCount(bool with_taken_over) const {
    std::size_t n = 0;
    for (const auto& c : impl_->caps.Snapshot())
        if (with_taken_over || !c->handed_over) ++n;
    return n;
}

bool Server::Impl::CountForwardedClient(Connection& c) {
    if (!c.via_proxy) {
        WarnOfUndeclaredProxy(c);
        return true;
    }
    std::string forwarded;
    for (const auto& field : c.request) {
        if (!beast::iequals(field.name_string(), "X-Forwarded-For")) continue;
        if (!forwarded.empty()) forwarded += ',';
        forwarded.append(field.value());
    }
    auto client = caps.CountForwardedClient(&c, forwarded);
    if (!client) return true;
    c.remote_address = std::move(client->address);
    // One proxy connection carries many clients in turn: each request counts anew.
    c.counted_account = 0;
    return client->admitted;
}

void Server::Impl::WarnOfUndeclaredProxy(const Connection& c) {
    if (undeclared_proxy_logged || c.request.find("X-Forwarded-For") == c.request.end()) return;
    error_code ec;
    const auto peer = asio::ip::make_address(c.remote_address, ec);
    if (ec || !IsLocalOrPrivate(peer) || undeclared_proxy_logged.exchange(true)) return;
    spdlog::warn(
        "⚠️ 收到来自未声明代理 {} 的 X-Forwarded-For，已忽略。若服务端位于反向代理之后，请将代理地址加入 "
        "TRUSTED_PROXIES：否则所有用户都以代理的地址计数，少数错误登录即会让所有人等待",
        c.remote_address);
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
        error_code ec;
        asio::any_io_executor home = options.connection_executor
                                         ? options.connection_executor()
                                         : asio::any_io_executor(asio::make_strand(io));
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
        c->via_proxy = caps.ViaProxy(peer);
        if (!caps.Admit(c, peer, c->remote_address, c->via_proxy)) {
            // One address holding its whole share: this connection is closed unread.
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
    c->cap_hold = std::shared_ptr<void>(nullptr, [self, c](void*) { self->caps.Release(c.get()); });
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
        hp.body_limit(std::numeric_limits<std::uint64_t>::max()) /* boost::none misbehaves in 1.74 */;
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
                    co_await ctx.ReplyError(400, relay_text::kBodyUnreadable);
                } else if (ctx.body_cut() == 408) {
                    spdlog::info("⏱️ 客户端停止发送请求体，已超时: {} {}", LogText(ctx.method()),
                                 LogText(ctx.path()));
                    co_await ctx.ReplyError(408, relay_text::kBodyReadTimedOut);
                } else if (ctx.body_cut() != 0) {
                    // The client went away mid-body (an upload cancelled on the phone): an
                    // ordinary event, and there is nobody to answer.
                    spdlog::info("📴 客户端在请求体传完前断开: {} {}", LogText(ctx.method()),
                                 LogText(ctx.path()));
                    ctx.EndUnanswered(ctx.body_cut());
                } else {
                    spdlog::warn("⚠️ 处理函数未作应答: {} {}", LogText(ctx.method()), LogText(ctx.path()));
                    co_await ctx.ReplyError(500, relay_text::kInternalError);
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
    error_code ec = co_await AnswerExpectContinue(c);
    if (!ec) {
        // One deadline for the whole body: it is small.
        Deadline deadline(c, options.read_timeout);
        co_await bhttp::async_read(c.stream, c.buffer, sp, Redirect(ec));
    }
    if (ec == bhttp::error::body_limit) {
        // The rest of the body is left unread: the answer closes the connection.
        ctx.set_broken();
        co_await ctx.ReplyError(413, relay_text::kBodyTooLarge);
        co_return false;
    }
    if (ec) {
        // A broken or stalled body is left to the session to log and close.
        ctx.NoteBodyFailure(ec);
        if (ctx.body_malformed()) co_await ctx.ReplyError(400, relay_text::kBodyUnreadable);
        co_return false;
    }
    ctx.set_body(std::move(sp.get().body()));
    co_return true;
}

namespace {

asio::awaitable<void> ReplyTooManyConnections(RequestContext& ctx) {
    ctx.set_broken();
    json::Json body = json::Json::object();
    body["error"] = relay_text::kTooManyConnections;
    Headers wait;  // built apart: a braced list inside co_await trips GCC 12
    wait.emplace_back("Retry-After", "5");
    co_await ctx.ReplyJson(429, body, std::move(wait));
}

}  // namespace

asio::awaitable<void> Server::Impl::Handle(std::shared_ptr<Connection> c,
                                           bhttp::request_parser<bhttp::empty_body>& hp,
                                           RequestContext& ctx) {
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
        co_await ctx.ReplyError(400, relay_text::kTargetHasNul);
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
            c->body_parser->body_limit(
                std::numeric_limits<std::uint64_t>::max()) /* boost::none misbehaves in 1.74 */;
        }
    } else if (body_pending) {
        if (auto length = ctx.RequestContentLength(); length && *length > limit) {
            co_await ctx.ReplyError(413, relay_text::kBodyTooLarge);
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
            if (caps.CountAccount(c.get(), ctx.user_id)) {
                c->counted_account = ctx.user_id;
            } else {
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
    spdlog::error("💥 请求处理异常: {} {}: {}", LogText(ctx.method()), LogText(ctx.path()), LogText(failure));
    if (c->taken_over) co_return;
    if (!ctx.replied()) {
        co_await ctx.ReplyError(500, relay_text::kInternalError);
    } else {
        ctx.set_broken();  // a half-sent answer: close the connection
    }
}

}  // namespace larkhome::server::http
