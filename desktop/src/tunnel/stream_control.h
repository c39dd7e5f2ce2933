#pragma once
// The shared state of relayed streams: the session's chunk budget, which decides whose turn it
// is to read, and one stream's abort flag, flow window and the chunks it has queued for the
// writer.
#include "larkhome/common/async_queue.h"
#include "larkhome/common/tunnel_message.h"
#include "tunnel/stream_credit.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace larkhome::tunnel {

// Bytes of file data per "stream_data" message.
inline constexpr std::size_t kStreamChunkBytes = 64 * 1024;
// Chunks a stream may have queued and not yet written: 8 x 64 KiB = 512 KiB.
inline constexpr std::size_t kStreamWindowChunks = 8;
// Chunks read from the file in one trip to the blocking pool.
inline constexpr std::size_t kStreamBatchChunks = 4;
// Chunks all streams of a session may hold together, from the read until the writer has sent
// them: 256 x 64 KiB = 16 MiB, whatever the number of streams. At 4 chunks a batch, at most 64
// streams read ahead at once.
inline constexpr std::size_t kSessionQueuedChunks = 256;
// Streams that have sent less than this go first, the least sent first; past it a stream takes
// its turn in the order of asking, so a long download still moves beside new streams.
inline constexpr std::uint64_t kFavouredBytes = 4 * 1024 * 1024;
// Read buffers the session keeps for reuse once their chunks are written (4 MiB).
inline constexpr std::size_t kSpareBuffers = 64;

class StreamControl;

// The session's places for chunks. A stream asks for a batch of places before it reads, and
// each place comes back when its chunk has been written or dropped. A batch is granted whole,
// to the waiting stream that has sent the least (below kFavouredBytes; then in the order of
// asking), so a stream waiting for its turn holds no buffer, and a new stream's first chunk
// goes ahead of the rest of the ones far along. Thread-safe; a grant wakes its stream on the
// stream's own executor.
class ChunkBudget {
public:
    static std::shared_ptr<ChunkBudget> create(std::size_t places = kSessionQueuedChunks);
    ChunkBudget(const ChunkBudget&) = delete;
    ChunkBudget& operator=(const ChunkBudget&) = delete;

    // Waits for `count` places (at most the budget's size) for a stream that has sent `sent`
    // bytes. True when granted; false when the budget or `wake` (the stream's signal, closed by
    // its abort) was closed first, and then nothing is held.
    asio::awaitable<bool> acquire(std::size_t count, std::uint64_t sent,
                                  std::shared_ptr<AsyncQueue<char>> wake);
    // Gives places back and grants what now fits.
    void release(std::size_t count);
    // Wakes every waiter unserved; later asks fail.
    void close();

    // A read buffer: a kept one when there is one, else a new (empty) one.
    std::string take_buffer();
    // Keeps a written chunk's bytes for a later read (up to kSpareBuffers of them).
    void give_back(std::string buffer);
    // Lets go of the kept buffers (the session has no stream left).
    void drop_spares();

    std::size_t in_use() const;
    std::size_t waiting() const;

private:
    explicit ChunkBudget(std::size_t places) : places_(places) {}

    struct Waiter {
        std::size_t count = 0;
        std::shared_ptr<AsyncQueue<char>> wake;
        bool granted = false;
    };
    // (the bytes sent, capped at kFavouredBytes; the order of asking)
    using Place = std::pair<std::uint64_t, std::uint64_t>;
    using WaiterMap = std::map<Place, std::shared_ptr<Waiter>>;

    enum class Ask { Granted, Refused, Waiting };
    // Grants at once when nobody waits and the batch fits, else files a new `waiter` at `place`.
    Ask file(std::size_t count, std::uint64_t sent, const std::shared_ptr<AsyncQueue<char>>& wake,
             std::shared_ptr<Waiter>& waiter, Place& place);
    // Takes a woken waiter out of line; true when it had been granted meanwhile.
    bool withdraw(const Place& place, const std::shared_ptr<Waiter>& waiter);
    // Called with the lock held: grants the first waiters while their batches fit, and returns
    // the signals to push after unlocking.
    std::vector<std::shared_ptr<AsyncQueue<char>>> grant_locked();

    const std::size_t places_;
    mutable std::mutex mutex_;
    std::size_t in_use_ = 0;
    std::uint64_t next_order_ = 0;
    bool closed_ = false;
    WaiterMap waiters_;
    std::vector<std::string> spare_;
};

// Holds one place in a stream's window and one in the session's budget; gives both back when
// its chunk has been written or dropped. It refers to its stream weakly: a stream's queued
// chunks hold tickets, so a strong reference would keep the stream alive through itself.
class FlowTicket {
public:
    FlowTicket(const std::shared_ptr<StreamControl>& control, std::shared_ptr<ChunkBudget> budget);
    ~FlowTicket();
    FlowTicket(const FlowTicket&) = delete;
    FlowTicket& operator=(const FlowTicket&) = delete;

    // The stream, while it still exists.
    [[nodiscard]] std::shared_ptr<StreamControl> control() const { return control_.lock(); }
    // Keeps the written chunk's bytes for the session's next read.
    void give_back(std::string buffer) const { budget_->give_back(std::move(buffer)); }

private:
    std::weak_ptr<StreamControl> control_;
    std::shared_ptr<AsyncQueue<char>> window_;
    std::shared_ptr<ChunkBudget> budget_;
};

// Places reserved for a stream's next chunks, in its window and in the budget; what is not
// turned into a ticket goes back when this ends.
class ChunkPlaces {
public:
    ChunkPlaces(std::shared_ptr<StreamControl> control, std::shared_ptr<ChunkBudget> budget,
                std::size_t count)
        : control_(std::move(control)), budget_(std::move(budget)), count_(count) {}
    ~ChunkPlaces();
    ChunkPlaces(ChunkPlaces&& other) noexcept
        : control_(std::move(other.control_)),
          budget_(std::move(other.budget_)),
          count_(std::exchange(other.count_, 0)) {}
    ChunkPlaces& operator=(ChunkPlaces&&) = delete;

    [[nodiscard]] std::size_t count() const { return count_; }
    // One place as the ticket of a chunk; nothing when none is left.
    std::unique_ptr<FlowTicket> take();
    [[nodiscard]] std::string take_buffer() const { return budget_->take_buffer(); }

private:
    std::shared_ptr<StreamControl> control_;
    std::shared_ptr<ChunkBudget> budget_;
    std::size_t count_;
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
    [[nodiscard]] const std::shared_ptr<AsyncQueue<char>>& window() const { return window_; }
    // The stream's wake-up for a grant of the budget; closed by abort().
    [[nodiscard]] const std::shared_ptr<AsyncQueue<char>>& turn() const { return turn_; }
    [[nodiscard]] bool aborted() const { return aborted_; }
    // What the relay lets the stream send; closed by abort().
    StreamCredit& credit() { return credit_; }

    // Stops the stream: queued chunks are dropped, a task waiting for room or its turn is woken.
    void abort();

    // Adds a chunk for the writer. False when the stream was aborted (the chunk is dropped).
    // `*first` is set when the stream had nothing queued and must be put in the writer's turn.
    bool enqueue(Outgoing chunk, bool* first);
    // The writer's next chunk of this stream; `*more` tells whether others wait behind it.
    // Nothing (and no more) when the queue is empty or the stream was aborted.
    std::optional<Outgoing> dequeue(bool* more);

private:
    std::shared_ptr<AsyncQueue<char>> window_ = AsyncQueue<char>::create(kStreamWindowChunks);
    std::shared_ptr<AsyncQueue<char>> turn_ = AsyncQueue<char>::create(1);
    std::atomic<bool> aborted_{false};
    std::mutex mutex_;
    std::deque<Outgoing> chunks_;
    bool scheduled_ = false;  // in the writer's turn (or on its way there)
    StreamCredit credit_;
};

}  // namespace larkhome::tunnel
