#pragma once
// Shared steps of the relayed file requests.
#include "handlers/handlers.h"
#include "tunnel/broker.h"
#include "tunnel/client_session.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace larkhome::server::handlers {

// The caller's catalogue row with this id; nullopt when there is none (or the
// database fails, which is logged).
asio::awaitable<std::optional<models::Resource>> LoadOwnResource(RequestContext& ctx, std::string id);

// The first step of every relayed request: the tunnel of the desktop it goes
// to (`device_id`'s, or any of the caller's when that one is not connected).
// Without one the phone is answered 503 with `offline_text`, or with the
// broker's reason when that is empty, and the result is null.
asio::awaitable<std::shared_ptr<tunnel::ClientSession>> ReachDesktop(RequestContext& ctx,
                                                                     const std::string& device_id,
                                                                     std::string_view offline_text = {});

// A relayed request on one of the caller's files: its row and the tunnel of
// the desktop that holds it.
struct RelayTarget {
    models::Resource row;
    std::shared_ptr<tunnel::ClientSession> session;
};

// The same first step for a request on the file `ctx.param("id")`: the
// caller's own row (404 `missing_text` when there is none) and its desktop's
// tunnel (503 as ReachDesktop). nullopt when the phone has been answered.
asio::awaitable<std::optional<RelayTarget>> ReachResource(RequestContext& ctx, std::string_view missing_text);

// One relayed exchange: a request id with its reply queue filed on a session.
// Removes the queue again when it goes out of scope, dropping what it still
// holds, so a read loop waiting for room lets go at once and the answers'
// bytes go back to the reply budget.
class RelayExchange {
public:
    // `stream`: the exchange relays a stream, under flow control.
    explicit RelayExchange(std::shared_ptr<tunnel::ClientSession> session, bool stream = false)
        : session_(std::move(session)),
          id_(tunnel::NewRequestID()),
          queue_(session_->OpenReplyQueue(id_, stream)) {}
    ~RelayExchange() {
        queue_->Discard();
        session_->DropReplyQueue(id_);
    }
    RelayExchange(const RelayExchange&) = delete;
    RelayExchange& operator=(const RelayExchange&) = delete;

    [[nodiscard]] const std::string& id() const { return id_; }
    tunnel::ClientSession& session() { return *session_; }
    tunnel::ReplyQueue& replies() { return *queue_; }
    std::shared_ptr<tunnel::ReplyQueue> shared_replies() { return queue_; }

    // A message of this type carrying the request id.
    [[nodiscard]] TunnelMessage Message(std::string_view type) const {
        TunnelMessage m = TunnelMessage::simple(std::string(type));
        m.request_id = id_;
        return m;
    }

private:
    std::shared_ptr<tunnel::ClientSession> session_;
    std::string id_;
    std::shared_ptr<tunnel::ReplyQueue> queue_;
};

}  // namespace larkhome::server::handlers
