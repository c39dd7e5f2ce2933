#pragma once
// Everything a session has to send, waiting for its one writer. Replies and control messages
// go out in order and before file data; streams take turns, one chunk each, so one large
// download cannot hold back the others. Chunks are kept as bytes and written to text by the
// writer, and what they may hold is bounded per stream (the window) and per session (the
// budget).
#include "larkhome/common/async_queue.h"
#include "tunnel/stream_control.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace larkhome::tunnel {

class SendQueue {
public:
    static std::shared_ptr<SendQueue> create(std::size_t chunk_budget = kSessionQueuedChunks);
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // A message for the writer, in order; never waits. False once closed (dropped).
    bool push(Outgoing item);

    // A stream's closing message ("stream_end", "stream_error"): queued behind the stream's
    // chunks, so it never overtakes them; takes no place. False once closed or aborted.
    bool push_after_chunks(TunnelMessage message, const std::shared_ptr<StreamControl>& control);

    // Waits for a place in the stream's window and in the session's budget, then queues the
    // chunk. False when the queue is closed or the stream aborted (the chunk is dropped).
    asio::awaitable<bool> push_chunk(TunnelMessage chunk, std::shared_ptr<StreamControl> control);

    // The writer's next item: any waiting message first, else the next stream's chunk in turn.
    // Only one writer may call this. Nothing once the queue is closed.
    asio::awaitable<std::optional<Outgoing>> next();

    // Ends the queue: later pushes fail, waiting pushers and the writer are woken, and what is
    // queued is dropped.
    void close();
    bool closed() const { return inbox_->closed(); }

    // Chunks queued by all streams together (for tests).
    std::size_t queued_chunks() const { return budget_->size(); }

private:
    explicit SendQueue(std::size_t chunk_budget);

    // What reaches the writer in order: a message, or a stream that now has chunks queued.
    using Entry = std::variant<Outgoing, std::shared_ptr<StreamControl>>;

    // The next chunk of the streams in turn (writer only).
    std::optional<Outgoing> next_chunk();

    std::shared_ptr<AsyncQueue<Entry>> inbox_ = AsyncQueue<Entry>::create();
    std::shared_ptr<AsyncQueue<char>> budget_;
    std::deque<std::shared_ptr<StreamControl>> turns_;  // writer only
};

}  // namespace larkhome::tunnel
