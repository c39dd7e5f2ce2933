#pragma once
// One desktop's live tunnel as the relayed requests see it: the shared writer
// toward the desktop, and the reply queues by which the read loop hands the
// desktop's answers to the request waiting for them. Free of Beast.
#include "larkhome/common/async_queue.h"
#include "larkhome/common/asio.h"
#include "larkhome/common/tunnel_message.h"
#include "tunnel/byte_budget.h"
#include "tunnel/chunk_pool.h"
#include "tunnel/stream_flow.h"
#include "tunnel/tunnel_timings.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace larkhome::server::tunnel {

// One desktop answer held for a phone, with its bytes' share of the relay's
// reply budget: the share goes back when the handler is done with the answer.
struct Reply {
    TunnelMessage message;
    BudgetShare share;
};

// One request's reply queue (bounded: TunnelTimings::reply_queue_capacity, and
// by the relay's reply budget). `overflowed` turns true when the read loop had
// to drop a message for it (no room came in time): the request's answer can no
// longer be complete. The queue is discarded at the same time, so a waiting
// pop returns at once. A stream's queue also keeps the stream's flow control.
struct ReplyQueue {
    explicit ReplyQueue(std::size_t capacity) : queue(AsyncQueue<Reply>::create(capacity)) {}
    // Closes the queue and drops what it holds, giving the bytes back.
    void Discard() {
        queue->close();
        queue->clear();
        if (flow) flow->Stop();
    }
    std::shared_ptr<AsyncQueue<Reply>> queue;
    std::atomic<bool> overflowed{false};
    // Bytes of this request's answers the relay holds: queued, or in the handler's hands.
    std::shared_ptr<std::atomic<std::size_t>> held = std::make_shared<std::atomic<std::size_t>>(0);
    // Set before the queue is filed, for a stream only.
    std::unique_ptr<StreamFlow> flow;
};

class TunnelWriter;  // tunnel/tunnel_writer.h

class ClientSession {
public:
    // `budget`: the bytes all relayed requests together may hold for phones.
    // `chunks`: where the buffers of decoded chunks go back once written (shared by all tunnels).
    ClientSession(std::uint64_t user_id, std::string device_id, std::shared_ptr<TunnelWriter> writer,
                  const TunnelTimings& timings, std::shared_ptr<ByteBudget> budget,
                  std::shared_ptr<ChunkPool> chunks);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    [[nodiscard]] std::uint64_t user_id() const { return user_id_; }
    [[nodiscard]] const std::string& device_id() const { return device_id_; }

    // Any thread: writes one message (relay form) within the write deadline.
    // Returns "" on success, else the error text. Messages go out one at a
    // time, in the order Send was called.
    asio::awaitable<std::string> Send(TunnelMessage message);

    // Any thread: files a new reply queue under the request id (replacing one of the same id);
    // `stream`: with flow control for a stream's chunks.
    std::shared_ptr<ReplyQueue> OpenReplyQueue(const std::string& request_id, bool stream = false);
    void DropReplyQueue(const std::string& request_id);
    // Read loop: hands a reply (holding `bytes` in memory) to its request's
    // queue. A stream's answer within what its desktop was allowed has its room
    // already; any other waits up to the queue-full limit for room in the queue
    // and in the reply budget, and past it the queue overflows. Drops the reply
    // silently when no queue is filed. While it waits the tunnel is not read, so
    // the desktop's writes to it wait too.
    asio::awaitable<void> Route(TunnelMessage message, std::size_t bytes);
    // Any thread: a buffer for the next decoded chunk, and one given back once its bytes are written.
    std::string TakeChunkBuffer() { return chunks_->Take(); }
    void GiveChunkBuffer(std::string buffer) { chunks_->Give(std::move(buffer)); }

    // Closes every reply queue: the requests waiting on this desktop end now.
    void CloseReplyQueues();

    // Any thread: closes the connection at the network level (no close frame).
    void CloseNow();
    // Any thread: a close frame after the messages already queued; the read
    // loop ends when the desktop answers it (or the write deadline cuts it).
    void CloseGracefully();

private:
    // The reply's share of the budget, or nullopt when none came by `deadline`
    // or the queue closed meanwhile.
    asio::awaitable<std::optional<BudgetShare>> Admit(ReplyQueue& q, std::size_t bytes,
                                                      std::chrono::steady_clock::time_point deadline);

    const std::uint64_t user_id_;
    const std::string device_id_;
    const std::shared_ptr<TunnelWriter> writer_;
    const TunnelTimings timings_;
    const std::shared_ptr<ByteBudget> budget_;
    const std::shared_ptr<ChunkPool> chunks_;
    std::map<std::string, std::shared_ptr<ReplyQueue>> replies_;
    std::shared_mutex replies_mutex_;
};

}  // namespace larkhome::server::tunnel
