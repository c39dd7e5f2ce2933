#pragma once
// One desktop's live tunnel as the relayed requests see it: the shared writer
// toward the desktop, and the reply queues by which the read loop hands the
// desktop's answers to the request waiting for them. Free of Beast.
#include "larkhome/common/async_queue.h"
#include "larkhome/common/asio.h"
#include "larkhome/common/tunnel_message.h"
#include "tunnel/tunnel_timings.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace larkhome::server::tunnel {

// One request's reply queue (bounded: TunnelTimings::reply_queue_capacity).
// `overflowed` turns true when the read loop had to drop a message for it
// (the queue stayed full): the request's answer can no longer be complete.
// The queue is closed at the same time, so a waiting pop returns at once.
struct ReplyQueue {
    explicit ReplyQueue(std::size_t capacity) : queue(AsyncQueue<TunnelMessage>::create(capacity)) {}
    std::shared_ptr<AsyncQueue<TunnelMessage>> queue;
    std::atomic<bool> overflowed{false};
};

class TunnelWriter;  // tunnel/tunnel_writer.h

class ClientSession {
public:
    ClientSession(std::uint64_t user_id, std::string device_id, std::shared_ptr<TunnelWriter> writer,
                  const TunnelTimings& timings);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    std::uint64_t user_id() const { return user_id_; }
    const std::string& device_id() const { return device_id_; }

    // Any thread: writes one message (relay form) within the write deadline.
    // Returns "" on success, else the error text. Messages go out one at a
    // time, in the order Send was called.
    asio::awaitable<std::string> Send(TunnelMessage message);

    // Any thread: files a new reply queue under the request id (replacing one of the same id).
    std::shared_ptr<ReplyQueue> OpenReplyQueue(const std::string& request_id);
    void DropReplyQueue(const std::string& request_id);
    // Read loop: hands a reply to its request's queue, waiting up to the
    // queue-full limit for room; past it the queue overflows. Drops the reply
    // silently when no queue is filed.
    asio::awaitable<void> Route(TunnelMessage message);
    // Closes every reply queue: the requests waiting on this desktop end now.
    void CloseReplyQueues();

    // Any thread: closes the connection at the network level (no close frame).
    void CloseNow();
    // Any thread: a close frame after the messages already queued; the read
    // loop ends when the desktop answers it (or the write deadline cuts it).
    void CloseGracefully();

private:
    const std::uint64_t user_id_;
    const std::string device_id_;
    const std::shared_ptr<TunnelWriter> writer_;
    const TunnelTimings timings_;
    std::map<std::string, std::shared_ptr<ReplyQueue>> replies_;
    std::shared_mutex replies_mutex_;
};

}  // namespace larkhome::server::tunnel
