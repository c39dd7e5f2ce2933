#pragma once
// The WebSocket client of the tunnel (ws and wss), kept behind this small interface so that
// Boost.Beast lives in one translation unit.
#include "larkhome/common/asio.h"
#include "larkhome/common/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace larkhome::tunnel {

inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;  // 64 MiB per message

// The tunnel's address, built from the configured server address and the credentials.
struct TunnelAddress {
    std::string scheme;             // "ws" or "wss" (or the original scheme when it cannot change)
    std::string host;               // without IPv6 brackets
    std::uint16_t port = 0;         // effective port
    std::string host_header;        // host (bracketed for IPv6) plus ":port" when not the default
    std::string target;             // "/api/v1/tunnel/ws?device_id=..."
    std::string url;                // the whole address (holds the token: never log it)
    std::string url_without_query;  // for log lines
};

// application/x-www-form-urlencoded form of one value (space as "+").
std::string form_urlencode(std::string_view value);

// Trims the server address, parses it as an absolute URL, switches its scheme to ws/wss,
// replaces path and query. The error is the parser's description.
Result<TunnelAddress> build_tunnel_address(std::string_view server_url, std::string_view device_id,
                                           std::string_view device_name, std::string_view token);

class WsConnection {
public:
    virtual ~WsConnection() = default;

    struct ReadResult {
        enum class Kind { Text, Other, Eof, Closed, Error };
        Kind kind = Kind::Error;
        std::string text;  // the message text, or the error description
    };
    struct WriteResult {
        bool ok = false;
        bool timed_out = false;
        std::string error;
    };

    // Both run on the connection's strand (spawn the coroutine there); one read and one write
    // may be outstanding at the same time. The text written must stay unchanged until the
    // write has finished; a write that has not finished within `limit` closes the connection.
    virtual asio::awaitable<ReadResult> read() = 0;
    virtual asio::awaitable<WriteResult> write_text(std::string_view text,
                                                    std::chrono::milliseconds limit) = 0;
    // Closes the socket at once (no close message); pending operations fail. Thread-safe.
    virtual void close() = 0;
    virtual asio::any_io_executor strand() = 0;
};

struct ConnectOutcome {
    enum class Kind { Ok, Timeout, Failed };
    Kind kind = Kind::Failed;
    std::string description;
    std::shared_ptr<WsConnection> connection;
};

struct ConnectOptions {
    std::chrono::milliseconds limit{10'000};   // connection, TLS and upgrade together
    std::optional<std::string> authorization;  // "Authorization" header value
    std::string extra_ca_file;                 // trusted besides the system's roots (wss)
};

// Opens the connection and performs the opening handshake on `strand`.
asio::awaitable<ConnectOutcome> ws_connect(asio::any_io_executor strand, TunnelAddress address,
                                           ConnectOptions options);

}  // namespace larkhome::tunnel
