#pragma once
// The shared state of one relayed stream: its abort flag, its flow window, the chunks it has
// queued for the writer, and the read buffers the writer hands back for reuse.
#include "larkhome/common/async_queue.h"
#include "larkhome/common/tunnel_message.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace larkhome::tunnel {

// Bytes of file data per "stream_data" message.
inline constexpr std::size_t kStreamChunkBytes = 64 * 1024;
// Chunks a stream may have queued and not yet written: 8 x 64 KiB = 512 KiB.
inline constexpr std::size_t kStreamWindowChunks = 8;
// Chunks read from the file in one trip to the blocking pool.
inline constexpr std::size_t kStreamBatchChunks = 4;
// Chunks all streams of a session may have queued together: 256 x 64 KiB = 16 MiB.
inline constexpr std::size_t kSessionQueuedChunks = 256;

class StreamControl;

// Holds one place in a stream's window and one in the session's budget; gives both back when
// its chunk has been written or dropped. It refers to its stream weakly: a stream's queued
// chunks hold tickets, so a strong reference would keep the stream alive through itself.
class FlowTicket {
public:
    FlowTicket(const std::shared_ptr<StreamControl>& control,
               std::shared_ptr<AsyncQueue<char>> budget);
    ~FlowTicket();
    FlowTicket(const FlowTicket&) = delete;
    FlowTicket& operator=(const FlowTicket&) = delete;

    // The stream, while it still exists.
    std::shared_ptr<StreamControl> control() const { return control_.lock(); }

private:
    std::weak_ptr<StreamControl> control_;
    std::shared_ptr<AsyncQueue<char>> window_;
    std::shared_ptr<AsyncQueue<char>> budget_;
};

// One entry for the writer: a message, or its text already written (the catalogue). A chunk
// carries its ticket, so its places are held until the writer has let go of it.
struct Outgoing {
    TunnelMessage message;
    std::string text;
    std::unique_ptr<FlowTicket> ticket;
};

class StreamControl {
public:
    StreamControl() = default;
    StreamControl(const StreamControl&) = delete;
    StreamControl& operator=(const StreamControl&) = delete;

    // Tokens of the flow window: one per chunk queued and not yet written.
    const std::shared_ptr<AsyncQueue<char>>& window() const { return window_; }
    bool aborted() const { return aborted_; }

    // Stops the stream: queued chunks are dropped, a task waiting for room is woken.
    void abort();

    // Adds a chunk for the writer. False when the stream was aborted (the chunk is dropped).
    // `*first` is set when the stream had nothing queued and must be put in the writer's turn.
    bool enqueue(Outgoing chunk, bool* first);
    // The writer's next chunk of this stream; `*more` tells whether others wait behind it.
    // Nothing (and no more) when the queue is empty or the stream was aborted.
    std::optional<Outgoing> dequeue(bool* more);

    // A read buffer: one handed back by the writer when there is one, else a new one.
    std::string take_buffer();
    // Keeps a written chunk's bytes for the next read (up to one batch of them).
    void give_back(std::string buffer);

private:
    std::shared_ptr<AsyncQueue<char>> window_ = AsyncQueue<char>::create(kStreamWindowChunks);
    std::atomic<bool> aborted_{false};
    std::mutex mutex_;
    std::deque<Outgoing> chunks_;
    bool scheduled_ = false;  // in the writer's turn (or on its way there)
    std::vector<std::string> spare_;
};

}  // namespace larkhome::tunnel
