#pragma once
// One relayed stream or download: the stream request goes to the desktop, and
// the desktop's chunks become the phone's reply, cut at the announced length.
// The reply's head goes out with the first byte: a desktop that fails before
// it (the file is gone or unreadable) is answered as an error instead.
// Whenever the reply ends before the desktop's end (the phone left, a chunk
// was dropped, the desktop fell silent) the desktop is told "stream_abort", so
// it stops reading a file nobody waits for. The desktop runs ahead of the phone
// by one window only: more is allowed ("stream_credit") as the phone takes the
// bytes, so a phone that pauses keeps its stream, however long it pauses within
// the write deadline.
#include "handlers/relay_common.h"
#include "handlers/relay_parts.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace larkhome::server::handlers {

// The head of a stream reply, decided before anything is sent.
struct StreamHead {
    int status = 200;
    http::Headers headers;
    std::optional<std::uint64_t> length;  // none: a chunked body
};

class RelayedStream {
public:
    // `idle`: how long the desktop may stay silent before the reply is given up.
    RelayedStream(RequestContext& ctx, std::shared_ptr<tunnel::ClientSession> session,
                  std::chrono::milliseconds idle)
        : ctx_(ctx), exchange_(std::move(session), true), idle_(idle) {}

    // Asks the desktop for `range` of the row's file and relays its answer.
    // Answers 502 when the request cannot be sent. Never throws for the peers' doings.
    asio::awaitable<void> Run(const models::Resource& row, const ByteRange& range, StreamHead head);

private:
    asio::awaitable<std::string> SendRequest(const models::Resource& row, const ByteRange& range);
    // Copies the desktop's messages to the phone until the reply is over.
    asio::awaitable<void> Relay();
    // Chunks written together (cut at the announced length); false when the reply is over.
    asio::awaitable<bool> Forward(std::span<std::string_view> pieces);
    // Allows the desktop more of the range when it is due; `drained`: nothing is held for the phone.
    asio::awaitable<void> Credit(bool drained);
    asio::awaitable<void> AbortDesktop();
    // The answer ended before its first byte went out: the desktop fell silent (504) or its
    // tunnel went (503). The phone gets a JSON error instead of the file's head with no body.
    asio::awaitable<void> EndUnanswered();
    // Ends a reply that stopped before its end: a chunked body is not
    // terminated and the connection closes, so the phone sees a short body.
    asio::awaitable<void> EndShort();
    // The desktop cannot serve the file. Before the first byte the phone gets
    // 404 with {"error": text} instead of the file's head, so it never takes
    // an empty body for the file; after it the reply ends short.
    asio::awaitable<void> EndUnserved(const std::string& text);

    RequestContext& ctx_;
    RelayExchange exchange_;
    const std::chrono::milliseconds idle_;
    std::optional<std::uint64_t> length_;
    std::uint64_t written_ = 0;
};

}  // namespace larkhome::server::handlers
