#include "tunnel/client_session.h"

#include "tunnel/tunnel_writer.h"

#include <spdlog/spdlog.h>

namespace larkhome::server::tunnel {

ClientSession::ClientSession(std::uint64_t user_id, std::string device_id, std::shared_ptr<TunnelWriter> writer,
                             const TunnelTimings& timings)
    : user_id_(user_id), device_id_(std::move(device_id)), writer_(std::move(writer)), timings_(timings) {}

ClientSession::~ClientSession() = default;

asio::awaitable<std::string> ClientSession::Send(TunnelMessage message) {
    std::string text = write_tunnel_message_relay(message);
    auto write = writer_->Write(std::move(text));
    std::string error = co_await std::move(write);
    co_return error;
}

std::shared_ptr<ReplyQueue> ClientSession::OpenReplyQueue(const std::string& request_id) {
    auto q = std::make_shared<ReplyQueue>(timings_.reply_queue_capacity);
    std::unique_lock lock(replies_mutex_);
    replies_[request_id] = q;
    return q;
}

void ClientSession::DropReplyQueue(const std::string& request_id) {
    std::unique_lock lock(replies_mutex_);
    replies_.erase(request_id);
}

asio::awaitable<void> ClientSession::Route(TunnelMessage message) {
    std::shared_ptr<ReplyQueue> q;
    {
        std::shared_lock lock(replies_mutex_);
        auto it = replies_.find(message.request_id);
        if (it != replies_.end()) q = it->second;
    }
    if (!q || q->queue->closed()) co_return;  // nobody waits (any more): dropped without a word
    if (q->queue->try_push_from(message)) co_return;  // moved in only when it fits
    const std::string request_id = message.request_id;
    const bool queued = co_await q->queue->push(std::move(message), timings_.queue_full_wait);
    if (queued) co_return;
    if (q->queue->closed()) co_return;  // the request ended meanwhile
    spdlog::warn("⚠️ 消费通道阻塞超时(3s)，丢弃分块: reqID={}", request_id);
    // The answer can no longer be complete: the waiting request sees the
    // overflow, ends its reply early and aborts the desktop's read.
    q->overflowed = true;
    q->queue->close();
}

void ClientSession::CloseReplyQueues() {
    std::shared_lock lock(replies_mutex_);
    for (auto& [id, q] : replies_) q->queue->close();
}

void ClientSession::CloseNow() { writer_->CloseNow(); }

void ClientSession::CloseGracefully() { writer_->CloseGracefully(); }

}  // namespace larkhome::server::tunnel
