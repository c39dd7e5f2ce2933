#include "tunnel/client_session.h"

#include "tunnel/tunnel_writer.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace larkhome::server::tunnel {
namespace {

// What one request may always hold, spent budget or not: one stream chunk
// with room to spare, never two. A phone that takes each chunk as it comes
// is thereby never held back by others that do not read; the relay holds at
// most the budget plus this much per relayed request.
constexpr std::size_t kRequestReserve = 96 * 1024;

}  // namespace

ClientSession::ClientSession(std::uint64_t user_id, std::string device_id,
                             std::shared_ptr<TunnelWriter> writer, const TunnelTimings& timings,
                             std::shared_ptr<ByteBudget> budget, std::shared_ptr<ChunkPool> chunks)
    : user_id_(user_id),
      device_id_(std::move(device_id)),
      writer_(std::move(writer)),
      timings_(timings),
      budget_(std::move(budget)),
      chunks_(std::move(chunks)) {}

ClientSession::~ClientSession() = default;

asio::awaitable<std::string> ClientSession::Send(TunnelMessage message) {
    std::string text = write_tunnel_message_relay(message);
    message = {};  // its bytes live on in the text alone while the write waits its turn
    auto write = writer_->Write(std::move(text));
    std::string error = co_await std::move(write);
    co_return error;
}

std::shared_ptr<ReplyQueue> ClientSession::OpenReplyQueue(const std::string& request_id, bool stream) {
    auto q = std::make_shared<ReplyQueue>(timings_.reply_queue_capacity);
    if (stream) {
        // A window's chunks fit the queue with room to spare (a chunk may be cut short where an
        // allowance ends), so the read loop never waits for a stream that keeps to it.
        const std::size_t fits = timings_.reply_queue_capacity / 2 * StreamFlow::kChunk;
        q->flow = std::make_unique<StreamFlow>(budget_, std::min(timings_.stream_window, fits));
    }
    std::unique_lock lock(replies_mutex_);
    replies_[request_id] = q;
    return q;
}

void ClientSession::DropReplyQueue(const std::string& request_id) {
    std::unique_lock lock(replies_mutex_);
    replies_.erase(request_id);
}

asio::awaitable<std::optional<BudgetShare>> ClientSession::Admit(
    ReplyQueue& q, std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (q.queue->closed()) co_return std::nullopt;
        const std::uint64_t mark = budget_->Mark();
        if (q.held->load() + bytes <= kRequestReserve) {
            budget_->Take(bytes);
            co_return BudgetShare(budget_, q.held, bytes);
        }
        if (budget_->TryTake(bytes)) co_return BudgetShare(budget_, q.held, bytes);
        // The budget is spent and this request holds its share already: its
        // desktop waits until its phone takes what it holds or others let go.
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return std::nullopt;
        co_await budget_->Wait(mark, deadline - now);
    }
}

asio::awaitable<void> ClientSession::Route(TunnelMessage message, std::size_t bytes) {
    std::shared_ptr<ReplyQueue> q;
    {
        std::shared_lock lock(replies_mutex_);
        auto it = replies_.find(message.request_id);
        if (it != replies_.end()) q = it->second;
    }
    if (!q || q->queue->closed()) co_return;  // nobody waits (any more): dropped without a word
    const std::string request_id = message.request_id;
    const auto deadline = std::chrono::steady_clock::now() + timings_.queue_full_wait;
    std::optional<BudgetShare> share;
    if (q->flow) {
        const std::size_t data = message.data ? message.data->size() : 0;
        if (auto reserved = q->flow->Arrive(data, bytes)) {
            // Allowed, so owed: what was not reserved (the message around the bytes) is taken
            // whether it fits or not.
            if (bytes > *reserved) budget_->Take(bytes - *reserved);
            share.emplace(budget_, q->held, bytes);
        }
    }
    if (!share) share = co_await Admit(*q, bytes, deadline);
    if (share) {
        Reply reply{std::move(message), std::move(*share)};
        if (q->queue->try_push_from(reply)) co_return;  // moved in only when it fits
        const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        const bool queued = co_await q->queue->push(std::move(reply), left);
        if (queued) co_return;
    }
    if (q->queue->closed()) co_return;  // the request ended meanwhile
    spdlog::warn("⚠️ 消费通道阻塞超时(3s)，丢弃分块: reqID={}", request_id);
    // The answer can no longer be complete: the waiting request sees the
    // overflow, ends its reply early and aborts the desktop's read.
    q->overflowed = true;
    q->Discard();
}

void ClientSession::CloseReplyQueues() {
    std::shared_lock lock(replies_mutex_);
    for (auto& [id, q] : replies_) q->queue->close();
}

void ClientSession::CloseNow() { writer_->CloseNow(); }

void ClientSession::CloseGracefully() { writer_->CloseGracefully(); }

}  // namespace larkhome::server::tunnel
