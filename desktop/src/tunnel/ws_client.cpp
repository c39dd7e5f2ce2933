// The tunnel's WebSocket client over Boost.Beast; the only file of the tunnel that uses Beast.
#include "tunnel/ws_client.h"

#include "larkhome/common/text.h"
#include "platform/tls_trust.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace larkhome::tunnel {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---- address -----------------------------------------------------------------------------------

std::string form_urlencode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // The bytes are taken as unsigned because std::isalnum is undefined for negative values, and a
    // negative shift result would index outside the hex table. Encoding goes byte by byte, so a
    // UTF-8 "é" (C3 A9) becomes "%C3%A9".
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(text::kHexUpper[c >> 4]);
            out.push_back(text::kHexUpper[c & 0x0F]);
        }
    }
    return out;
}

namespace {

// uriparser marks an absent component with null pointers and otherwise points into the parsed
// text. The result is a copy, and absent and empty components look the same to the caller.
std::string range_text(const UriTextRangeA& range) {
    if (!range.first || !range.afterLast) return {};
    return std::string(range.first, range.afterLast);
}

using text::ascii_lower;

// These schemes need a host and are turned into ws or wss by build_tunnel_address; "ftp" becomes
// "ws".
bool is_special_scheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::uint16_t default_port(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

// The result is a view into the caller's text, so it lives no longer than that text does.
std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

}  // namespace

Result<TunnelAddress> build_tunnel_address(std::string_view server_url, std::string_view device_id,
                                           std::string_view device_name, std::string_view token) {
    // A copy is needed twice over: the parser wants a terminated string, which a trimmed view is
    // not, and the parsed ranges point into this text, so it must outlive `uri`.
    const std::string text(trim_ascii(server_url));
    UriUriA uri;
    const char* error_pos = nullptr;
    if (uriParseSingleUriA(&uri, text.c_str(), &error_pos) != URI_SUCCESS) {
        return Error{"invalid URL syntax at position " +
                     std::to_string(error_pos ? error_pos - text.c_str() : 0)};
    }
    // Releases what the parser allocated on each return below. It is declared after the
    // failed-parse return, so it covers a successfully parsed address.
    struct Free {
        UriUriA* uri;
        ~Free() { uriFreeUriMembersA(uri); }
    } free_uri{&uri};

    const std::string original_scheme = ascii_lower(range_text(uri.scheme));
    // A bare "example.com" ends here, since it parses as a relative path. "localhost:8080" does
    // not: "localhost" is read as its scheme, which is kept, and ws_connect refuses it later.
    if (original_scheme.empty()) return Error{"relative URL without a base"};
    std::string host = range_text(uri.hostText);
    // The host is stored without brackets, as the resolver and the certificate check take it;
    // host_part below puts them back for the header and the URL.
    const bool ipv6 = uri.hostData.ip6 != nullptr;
    if (!ipv6) host = ascii_lower(host);
    if (host.empty() && is_special_scheme(original_scheme)) return Error{"empty host"};

    std::optional<std::uint16_t> explicit_port;
    const std::string port_text = range_text(uri.portText);
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
            return Error{"invalid port number"};
        explicit_port = static_cast<std::uint16_t>(value);
    }

    TunnelAddress address;
    // A scheme outside the web family cannot become ws/wss; it is kept and the connect fails.
    address.scheme = !is_special_scheme(original_scheme)                        ? original_scheme
                     : (original_scheme == "https" || original_scheme == "wss") ? "wss"
                                                                                : "ws";
    address.host = host;
    const std::uint16_t scheme_default = default_port(address.scheme);
    if (explicit_port && *explicit_port == scheme_default) explicit_port.reset();
    address.port = explicit_port ? *explicit_port : scheme_default;

    const std::string host_part = ipv6 ? "[" + host + "]" : host;
    address.host_header = host_part + (explicit_port ? ":" + std::to_string(*explicit_port) : "");
    std::string authority = address.host_header;
    // User info is added after host_header has been built, so the Host header holds just the host
    // and port.
    const std::string user_info = range_text(uri.userInfo);
    if (!user_info.empty()) authority = user_info + "@" + authority;

    const std::string path = "/api/v1/tunnel/ws";
    // The values are encoded so that a "&" or "=" inside one cannot start another parameter: the
    // name "R&D PC" is sent as "R%26D+PC".
    address.target = path + "?device_id=" + form_urlencode(device_id) +
                     "&device_name=" + form_urlencode(device_name) + "&device_type=pc" +
                     "&token=" + form_urlencode(token);
    address.url_without_query = address.scheme + "://" + authority + path;
    address.url = address.scheme + "://" + authority + address.target;
    return address;
}

// ---- connection --------------------------------------------------------------------------------

namespace {

std::string describe(const error_code& ec) { return ec.message(); }

// One connection over a plain or a TLS stream. Reads and writes are coroutines on the strand, and
// so are the timer's handlers, so the members need no lock. Posted work and timer waits hold a
// shared pointer, which means the object must be owned by a std::shared_ptr before close() or
// write_text() is called.
template <class Stream>
class WsConnectionImpl final : public WsConnection,
                               public std::enable_shared_from_this<WsConnectionImpl<Stream>> {
public:
    template <class... Args>
    WsConnectionImpl(asio::any_io_executor strand, std::shared_ptr<ssl::context> tls, Args&&... args)
        : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

    websocket::stream<Stream>& ws() { return ws_; }

    // The buffer is shared by successive reads, so a second read must not start before the first
    // has finished. It is cleared first because a failed read may have left part of a message in
    // it.
    asio::awaitable<ReadResult> read() override {
        buffer_.clear();
        error_code ec;
        // The failure is redirected into the error code, so a lost connection comes back as a
        // result and not as an exception.
        auto op = ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(op);
        ReadResult result;
        if (!ec) {
            if (ws_.got_text()) {
                result.kind = ReadResult::Kind::Text;
                result.text = beast::buffers_to_string(buffer_.data());
            } else {
                // The payload of a binary message is discarded; the caller learns just that one
                // arrived.
                result.kind = ReadResult::Kind::Other;
            }
            buffer_.clear();
            co_return result;
        }
        // Closed means the closing handshake of WebSocket took place. Eof means the TCP or TLS
        // stream ended without one, and other failures, such as an operation aborted by
        // close_now(), are reported as Error with their text.
        if (ec == websocket::error::closed) {
            result.kind = ReadResult::Kind::Closed;
        } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                   ec == http::error::end_of_stream) {
            result.kind = ReadResult::Kind::Eof;
        } else {
            result.kind = ReadResult::Kind::Error;
            result.text = describe(ec);
        }
        co_return result;
    }

    asio::awaitable<WriteResult> write_text(std::string_view text, std::chrono::milliseconds limit) override {
        // One watchdog timer serves all writes: it is armed when a write starts and none is
        // armed, and re-armed from its own handler while writes go on. Arming a timer per
        // write would cost timer syscalls on every chunk.
        writing_ = true;
        write_timed_out_ = false;
        // The deadline has to be set before arm_watchdog(), which compares the armed timer with
        // it.
        write_deadline_ = std::chrono::steady_clock::now() + limit;
        arm_watchdog();
        ws_.text(true);
        error_code ec;
        auto op = ws_.async_write(asio::buffer(text.data(), text.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(op);
        // The timer is left running here. When it fires and finds no write in progress it simply
        // lapses, and a write started before that reuses it.
        writing_ = false;
        WriteResult result;
        result.timed_out = write_timed_out_;
        // A write may complete just as the watchdog closes the socket. It still counts as failed,
        // because the connection is gone.
        result.ok = !ec && !write_timed_out_;
        if (ec) result.error = describe(ec);
        co_return result;
    }

    void close() override {
        // The socket may be touched on the strand only, so the work is posted there. The captured
        // pointer keeps the connection alive until it has run.
        asio::post(strand_, [self = this->shared_from_this()] { self->close_now(); });
    }

    asio::any_io_executor strand() override { return strand_; }

    // On the strand only.
    void close_now() {
        // Errors are ignored because the socket may not be connected yet or may be closed already;
        // calling this again does no harm. Pending reads and writes then complete with an error,
        // which lets their coroutines finish.
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        ++watchdog_generation_;  // a pending wait is stale: it lets go of the connection
        watchdog_armed_ = false;
        watchdog_.cancel();
    }

private:
    // On the strand only. Makes sure the watchdog fires no later than the current write's
    // deadline.
    void arm_watchdog() {
        // A timer that fires too early is fine, since on_watchdog() looks at the deadline again
        // and re-arms. One that fires too late is not: if it is set for 30 s from now and a write
        // with a 5 s limit starts, it must be replaced.
        if (watchdog_armed_ && watchdog_.expiry() <= write_deadline_) return;
        watchdog_armed_ = true;
        watchdog_.expires_at(write_deadline_);
        // Moving the expiry cancels the old wait, whose handler still runs later. The new number
        // makes that handler stale, so it cannot clear watchdog_armed_ for the wait started here.
        const std::uint64_t generation = ++watchdog_generation_;
        watchdog_.async_wait([self = this->shared_from_this(), generation](const error_code& ec) {
            self->on_watchdog(ec, generation);
        });
    }

    // With a 10 s limit, a timer armed at 0 s fires at 10 s. If the write then in progress started
    // at 7 s, its deadline is 17 s and the timer is armed again for that moment; if none is in
    // progress, it stays off until the next write.
    void on_watchdog(const error_code& ec, std::uint64_t generation) {
        if (generation != watchdog_generation_) return;  // replaced by a later arming
        watchdog_armed_ = false;
        if (ec || !writing_) return;
        if (std::chrono::steady_clock::now() >= write_deadline_) {
            // Set before the socket is closed, so that the resumed write_text() can tell a timeout
            // from another failure.
            write_timed_out_ = true;
            close_now();
            return;
        }
        arm_watchdog();
    }

    asio::any_io_executor strand_;
    std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    // The write watchdog's state (strand only).
    asio::steady_timer watchdog_{strand_};
    // Raised by each arming and by close_now(); a handler acts only while its own number is still
    // the current one.
    std::uint64_t watchdog_generation_ = 0;
    bool watchdog_armed_ = false;
    bool writing_ = false;
    bool write_timed_out_ = false;
    std::chrono::steady_clock::time_point write_deadline_;
};

using PlainConnection = WsConnectionImpl<beast::tcp_stream>;
using TlsConnection = WsConnectionImpl<beast::ssl_stream<beast::tcp_stream>>;

// The server's own reason phrase is preferred; without one the standard phrase is used, so a bare
// 403 gives "HTTP error: 403 Forbidden".
std::string http_refusal(const websocket::response_type& response) {
    const unsigned status = response.result_int();
    std::string text = "HTTP error: " + std::to_string(status);
    const auto reason = response.reason();
    if (!reason.empty())
        text += " " + std::string(reason);
    else if (auto known = http::obsolete_reason(response.result()); !known.empty())
        text += " " + std::string(known);
    return text;
}

// Takes the connection through name lookup, TCP, TLS and the WebSocket upgrade. `timed_out` is a
// reference to the flag that ws_connect's timer sets while a step is suspended, so it is tested
// after each of them: a step can succeed at the very moment the time runs out.
template <class Connection>
asio::awaitable<ConnectOutcome> handshake(std::shared_ptr<Connection> conn, tcp::resolver& resolver,
                                          const TunnelAddress& address, const ConnectOptions& options,
                                          bool tls, const bool& timed_out) {
    ConnectOutcome outcome;
    auto fail = [&](std::string description) {
        // The timer stops a step by cancelling it, so its error would read as a cancelled
        // operation; the timeout is reported in its place.
        if (timed_out) {
            outcome.kind = ConnectOutcome::Kind::Timeout;
            outcome.description = "timed out";
        } else {
            outcome.kind = ConnectOutcome::Kind::Failed;
            outcome.description = std::move(description);
        }
        return outcome;
    };
    auto& ws = conn->ws();
    error_code ec;
    auto resolve = resolver.async_resolve(address.host, std::to_string(address.port),
                                          asio::redirect_error(asio::use_awaitable, ec));
    auto endpoints = co_await std::move(resolve);
    if (ec || timed_out) co_return fail(describe(ec));

    auto& lowest = beast::get_lowest_layer(ws);
    auto connect = lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(connect);
    if (ec || timed_out) co_return fail(describe(ec));
    error_code ignored;
    // Turns off Nagle's algorithm so that small messages are not held back waiting for
    // acknowledgements. The connection works without it, so a failure is ignored.
    lowest.socket().set_option(tcp::no_delay(true), ignored);

    // Decided at compile time because the plain stream has no TLS handshake to call, and this
    // block would not compile for it.
    if constexpr (std::is_same_v<Connection, TlsConnection>) {
        auto& stream = ws.next_layer();
        if (tls) {
            error_code addr_ec;
            asio::ip::make_address(address.host, addr_ec);
            if (addr_ec) SSL_set_tlsext_host_name(stream.native_handle(), address.host.c_str());
            stream.set_verify_callback(ssl::host_name_verification(address.host));
            auto tls_op = stream.async_handshake(ssl::stream_base::client,
                                                 asio::redirect_error(asio::use_awaitable, ec));
            co_await std::move(tls_op);
            if (ec || timed_out) co_return fail(describe(ec));
        }
    }

    // Beast's own handshake and idle timeouts and its pings are off. The timer in ws_connect
    // bounds the opening and the watchdog bounds writes, while a read waits without limit.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    // Must be set before the upgrade request is sent, since it adds the headers to that request.
    ws.set_option(
        websocket::stream_base::decorator([auth = options.authorization](websocket::request_type& request) {
            request.set(http::field::user_agent, "larkhome_tovu");
            if (auth) request.set(http::field::authorization, *auth);
        }));
    // A longer incoming message makes the read fail, which read() reports as Error.
    ws.read_message_max(kMaxMessageBytes);
    // Each message is sent as a single frame and not split up by Beast.
    ws.auto_fragment(false);
    // A client masks what it sends through this buffer; the default 4 KiB would cut every
    // chunk message into many small socket writes.
    ws.write_buffer_bytes(256 * 1024);

    websocket::response_type response;
    auto upgrade = ws.async_handshake(response, address.host_header, address.target,
                                      asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(upgrade);
    if (ec || timed_out) {
        // A server that answers 403 in place of 101 has its status put in the description. A
        // timeout takes precedence, as in the earlier steps.
        if (!timed_out && response.result_int() != 0 &&
            response.result() != http::status::switching_protocols)
            co_return fail(http_refusal(response));
        co_return fail(describe(ec));
    }
    outcome.kind = ConnectOutcome::Kind::Ok;
    outcome.connection = conn;
    co_return outcome;
}

}  // namespace

// Runs handshake() against one timer that covers everything from the name lookup to the upgrade.
// The address and options are taken by value because handshake() refers to them while this
// coroutine is suspended.
asio::awaitable<ConnectOutcome> ws_connect(asio::any_io_executor strand, TunnelAddress address,
                                           ConnectOptions options) {
    // A scheme that build_tunnel_address kept unchanged is refused here, before a socket is
    // opened; the outcome's kind is Failed by default.
    if (address.scheme != "ws" && address.scheme != "wss") {
        ConnectOutcome outcome;
        outcome.description = "URL error: URL scheme not supported";
        co_return outcome;
    }
    const bool tls = address.scheme == "wss";
    std::shared_ptr<ssl::context> context;
    if (tls) {
        context = std::make_shared<ssl::context>(ssl::context::tls_client);
        // An unreadable CA file shows up as the handshake's certificate error.
        (void)platform::TlsTrust{options.extra_ca_file}.apply(context->native_handle());
    }

    // Shared with the timer's handler, which can still run after this coroutine has returned. Both
    // use the same strand, so plain flags are enough.
    struct Guard {
        bool timed_out = false;
        bool finished = false;
    };
    auto guard = std::make_shared<Guard>();
    auto resolver = std::make_shared<tcp::resolver>(strand);
    asio::steady_timer timer(strand);
    timer.expires_after(options.limit);

    ConnectOutcome outcome;
    if (tls) {
        auto conn = std::make_shared<TlsConnection>(strand, context, beast::tcp_stream(strand), *context);
        // The handler covers whichever step is under way: cancelling the resolver ends a lookup,
        // and closing the socket ends the later ones. The flag is set first so that the resumed
        // handshake() reports Timeout.
        timer.async_wait([guard, conn, resolver](const error_code& ec) {
            if (ec || guard->finished) return;
            guard->timed_out = true;
            resolver->cancel();
            conn->close_now();
        });
        auto op = handshake(conn, *resolver, address, options, true, guard->timed_out);
        outcome = co_await std::move(op);
    } else {
        // Same course as above without a TLS context; the timer's handler again holds the
        // connection and the resolver.
        auto conn = std::make_shared<PlainConnection>(strand, nullptr, beast::tcp_stream(strand));
        timer.async_wait([guard, conn, resolver](const error_code& ec) {
            if (ec || guard->finished) return;
            guard->timed_out = true;
            resolver->cancel();
            conn->close_now();
        });
        auto op = handshake(conn, *resolver, address, options, false, guard->timed_out);
        outcome = co_await std::move(op);
    }
    // Cancelling cannot recall a handler that is already queued with a successful expiry. This
    // flag makes such a handler return, where it would otherwise close the connection just handed
    // to the caller.
    guard->finished = true;
    timer.cancel();
    co_return outcome;
}

}  // namespace larkhome::tunnel
