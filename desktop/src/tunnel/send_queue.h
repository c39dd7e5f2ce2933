#pragma once
// Everything a session has to send, waiting for its one writer. Replies and control messages
// go out in order and before file data; streams take turns, one chunk each, so one large
// download cannot hold back the others. Chunks are kept as bytes and written to text by the
// writer, and what they may hold is bounded per stream (the window) and per session (the
// budget, which also decides whose turn it is to read).
#include "larkhome/common/async_queue.h"
#include "tunnel/stream_control.h"

#include <cstddef>
#include <cstdint>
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

    // Places for a stream's next `count` chunks (at most a window's worth): first in its own
    // window, then its turn in the session's budget as a stream that has sent `sent` bytes.
    // Nothing when the queue is closed or the stream aborted meanwhile.
    asio::awaitable<std::optional<ChunkPlaces>> reserve(std::shared_ptr<StreamControl> control,
                                                        std::size_t count, std::uint64_t sent);
    // Queues a chunk into one of the places; never waits. False when the queue is closed, the
    // stream aborted or no place is left (the chunk is dropped).
    bool push_chunk(TunnelMessage chunk, const std::shared_ptr<StreamControl>& control, ChunkPlaces& places);

    // The writer's next item: any waiting message first, else the next stream's chunk in turn.
    // Only one writer may call this. Nothing once the queue is closed.
    asio::awaitable<std::optional<Outgoing>> next();

    // Ends the queue: later pushes fail, waiting pushers and the writer are woken, and what is
    // queued is dropped.
    void close();
    [[nodiscard]] bool closed() const { return inbox_->closed(); }

    // The session's chunk budget (places held by all streams together).
    [[nodiscard]] const std::shared_ptr<ChunkBudget>& budget() const { return budget_; }

private:
    explicit SendQueue(std::size_t chunk_budget);

    // What reaches the writer in order: a message, or a stream that now has chunks queued.
    using Entry = std::variant<Outgoing, std::shared_ptr<StreamControl>>;

    // Queues a stream's item behind its others, and the stream in the writer's turn when it had
    // nothing queued.
    bool enqueue_for(const std::shared_ptr<StreamControl>& control, Outgoing item);
    // The next chunk of the streams in turn (writer only).
    std::optional<Outgoing> next_chunk();

    std::shared_ptr<AsyncQueue<Entry>> inbox_ = AsyncQueue<Entry>::create();
    std::shared_ptr<ChunkBudget> budget_;
    std::deque<std::shared_ptr<StreamControl>> turns_;  // writer only
};

}  // namespace larkhome::tunnel
