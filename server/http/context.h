#pragma once
// What a handler sees of one HTTP request. This header is free of Beast so that
// ordinary handlers compile fast; handlers that need the socket itself (the
// WebSocket tunnel) include http/beast_access.h for the full Connection type.
//
// Lifetime: the context lives for one request on the connection's coroutine.
#include "http/cors.h"
#include "larkhome/common/asio.h"
#include "larkhome/common/json.h"
#include "models/models.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkhome::server {
class Relay;  // relay.h
}

namespace larkhome::server::http {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Form-encoded query ("a=1&b=x+y") into decoded pairs in order (uriparser).
// A pair holding an encoded NUL ("%00") is dropped as invalid.
QueryParams ParseQuery(std::string_view query);

// Drops CR, LF and other control characters (tab kept) so a value built from
// stored text can never split or inject header lines.
std::string SanitizeHeaderValue(std::string_view value);

struct Connection;  // http/beast_access.h

class RequestContext {
public:
    // `relay`: the application the request belongs to (nullptr for a bare layer).
    explicit RequestContext(std::shared_ptr<Connection> connection, Relay* relay = nullptr);
    ~RequestContext();
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;

    // ---- the request --------------------------------------------------------
    [[nodiscard]] const std::string& method() const { return method_; }  // "GET", "HEAD", ...
    [[nodiscard]] const std::string& target() const { return target_; }  // raw, with query
    [[nodiscard]] const std::string& path() const { return path_; }      // raw, without query
    [[nodiscard]] std::string header(std::string_view name) const;       // "" when absent
    [[nodiscard]] bool has_header(std::string_view name) const;
    [[nodiscard]] std::string param(std::string_view name) const;  // ":name" of the route
    [[nodiscard]] std::string query(std::string_view name) const;  // first value, "" when absent
    [[nodiscard]] bool has_query(std::string_view name) const;
    [[nodiscard]] const QueryParams& query_params() const { return query_; }
    [[nodiscard]] const std::string& remote_address() const;
    // Body of an ordinary route, read whole by the layer (empty for a
    // streaming-body route: use ReadBodySome).
    [[nodiscard]] const std::string& body() const { return body_; }

    // The relay serving this request: its database, keys, broker and pool.
    // Throws std::logic_error on a layer built without one.
    [[nodiscard]] Relay& relay() const;

    // Set by the token guard: the caller's account. 0 / "" when not guarded.
    std::uint64_t user_id = 0;
    std::string username;
    // The caller's account row as the guard read it for this request (so a
    // handler that needs it reads the database once); empty when not guarded.
    std::optional<models::User> account;

    // ---- an ordinary reply --------------------------------------------------
    // Sends a whole reply. For HEAD only the head goes out (Content-Length kept).
    asio::awaitable<void> Reply(int status, std::string_view content_type, std::string body,
                                Headers extra = {});
    asio::awaitable<void> ReplyJson(int status, const json::Json& value, Headers extra = {});
    // {"error": text}
    asio::awaitable<void> ReplyError(int status, std::string_view text);

    // ---- a streamed reply ---------------------------------------------------
    // Fixes the head; nothing is sent yet. With content_length the body is sent
    // as is and must have that length (a shorter one closes the connection, so
    // the client sees the truncation); without it the body is chunked. For HEAD
    // no body is ever sent.
    void SetStreamHead(int status, Headers headers, std::optional<std::uint64_t> content_length);
    // Sends the head with the first call, then the bytes, and flushes. false when
    // the client is gone (or the write failed); stop streaming then.
    asio::awaitable<bool> StreamWrite(std::string_view data);
    // The same for several pieces, which go out as one write (one system call when the
    // socket has room): a relay forwarding the chunks it holds already sends them at once.
    asio::awaitable<bool> StreamWritePieces(std::span<const std::string_view> pieces);
    // Sends the head when nothing went out yet, then the end of the body.
    asio::awaitable<bool> StreamFinish();

    // ---- noticing that the client went away ---------------------------------
    // Starts reading the socket in the background; when the peer closes (or the
    // socket fails) ClientGone() turns true and on_gone runs once on the I/O
    // thread. Call it only after the request body was read. The connection is
    // closed after such a request (no keep-alive).
    void WatchClientGone(std::function<void()> on_gone = {});
    [[nodiscard]] bool ClientGone() const;

    // ---- a streamed request body (routes with streaming_body) ---------------
    [[nodiscard]] std::optional<std::uint64_t> RequestContentLength() const;
    // Reads up to buffer.size() body bytes; 0 at the end of the body. Handles
    // Content-Length and chunked bodies and "Expect: 100-continue". Throws
    // boost::system::system_error on a broken connection or a malformed body;
    // a handler that then gives no answer leaves the layer to answer 400 for
    // a malformed body.
    asio::awaitable<std::size_t> ReadBodySome(std::span<char> buffer);
    // Waits, holding no buffer, until ReadBodySome has bytes to give (or the
    // body is over), within the read deadline; throws like ReadBodySome. For
    // handlers that keep buffers only while bytes are there.
    asio::awaitable<void> WaitBodyReadable();
    [[nodiscard]] bool BodyComplete() const;
    [[nodiscard]] bool body_malformed() const { return body_malformed_; }
    // When the request body was not malformed but did not arrive whole: 499
    // when the client broke it off (went away), 408 when it stopped sending
    // within the read deadline; 0 otherwise.
    [[nodiscard]] int body_cut() const { return body_cut_; }
    // Records a failed body read: the connection closes after this request.
    void NoteBodyFailure(const boost::system::error_code& ec);

    // ---- taking over the socket (WebSocket upgrade) -------------------------
    // Full type in http/beast_access.h. After TakeOver() the layer never touches
    // the connection again: the handler owns the stream.
    Connection& connection() { return *connection_; }
    std::shared_ptr<Connection> shared_connection() { return connection_; }
    void TakeOver();

    // ---- for the layer -------------------------------------------------------
    [[nodiscard]] bool replied() const { return head_sent_; }
    [[nodiscard]] int status() const { return status_; }
    [[nodiscard]] bool keep_alive() const;  // may the connection serve another request
    void set_cors_headers(Headers headers) { cors_headers_ = std::move(headers); }
    void set_route_params(std::map<std::string, std::string> params) { params_ = std::move(params); }
    void set_body(std::string body) {
        body_ = std::move(body);
        body_complete_ = true;
    }
    void set_body_complete(bool complete) { body_complete_ = complete; }
    void set_broken() { broken_ = true; }
    // Closes the request with nothing sent (nobody is left to read it); `status` is what the log shows.
    void EndUnanswered(int status);
    // Ends a stream the handler left open; false when nothing was started.
    asio::awaitable<bool> FinishOpenStream();
    void set_streaming_body(bool streaming) { streaming_body_ = streaming; }

private:
    struct StreamState;

    std::shared_ptr<Connection> connection_;
    Relay* relay_;
    std::string method_;
    std::string target_;
    std::string path_;
    QueryParams query_;
    std::map<std::string, std::string> params_;
    std::string body_;
    Headers cors_headers_;
    bool streaming_body_ = false;
    bool body_complete_ = false;
    bool head_sent_ = false;
    bool broken_ = false;  // the connection must close after this request
    bool body_malformed_ = false;
    int body_cut_ = 0;
    int status_ = 0;
    std::unique_ptr<StreamState> stream_;
};

}  // namespace larkhome::server::http
