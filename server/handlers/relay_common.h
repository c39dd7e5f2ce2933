#pragma once
// Shared steps of the relayed file requests.
#include "handlers/handlers.h"
#include "tunnel/broker.h"
#include "tunnel/client_session.h"

#include <memory>
#include <optional>
#include <string>

namespace larkhome::server::handlers {

// The caller's catalogue row with this id; nullopt when there is none (or the
// database fails, which is logged).
asio::awaitable<std::optional<models::Resource>> LoadOwnResource(RequestContext& ctx, std::string id);

// One relayed exchange: a request id with its reply queue filed on a session.
// Removes the queue again when it goes out of scope, dropping what it still
// holds, so a read loop waiting for room lets go at once and the answers'
// bytes go back to the reply budget.
class RelayExchange {
public:
    explicit RelayExchange(std::shared_ptr<tunnel::ClientSession> session)
        : session_(std::move(session)), id_(tunnel::NewRequestID()), queue_(session_->OpenReplyQueue(id_)) {}
    ~RelayExchange() {
        queue_->Discard();
        session_->DropReplyQueue(id_);
    }
    RelayExchange(const RelayExchange&) = delete;
    RelayExchange& operator=(const RelayExchange&) = delete;

    const std::string& id() const { return id_; }
    tunnel::ClientSession& session() { return *session_; }
    tunnel::ReplyQueue& replies() { return *queue_; }
    std::shared_ptr<tunnel::ReplyQueue> shared_replies() { return queue_; }

    // A message of this type carrying the request id.
    TunnelMessage Message(std::string_view type) const {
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
