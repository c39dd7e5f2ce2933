#pragma once
// One tunnel session and the pieces its handlers share: the outgoing queue with its senders,
// the per-stream flow window, and the session's result.
#include "larkhome/common/async_queue.h"
#include "larkhome/common/tunnel_message.h"
#include "tunnel/tunnel_state.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace larkhome::tunnel {

// Chunks a stream task may have queued but not yet written: 64 x 64 KiB = 4 MiB.
inline constexpr std::size_t kStreamWindowChunks = 64;
inline constexpr std::size_t kStreamChunkBytes = 64 * 1024;

// Control block of one stream task: its abort flag and its flow window (a bounded queue of
// tokens: one token per chunk queued and not yet written).
struct StreamControl {
    std::atomic<bool> aborted{false};
    std::shared_ptr<AsyncQueue<char>> window = AsyncQueue<char>::create(kStreamWindowChunks);

    void abort() {
        aborted = true;
        window->close();  // wakes a task waiting for room
    }
};

// Returns one token to a stream's window once its chunk was written or dropped.
struct FlowTicket {
    std::shared_ptr<StreamControl> control;
    explicit FlowTicket(std::shared_ptr<StreamControl> c) : control(std::move(c)) {}
    ~FlowTicket() { control->window->try_pop(); }
    FlowTicket(const FlowTicket&) = delete;
    FlowTicket& operator=(const FlowTicket&) = delete;
};

// One entry of the outgoing queue: a message, or its text already written (catalogue).
struct Outgoing {
    TunnelMessage message;
    std::string text;
    std::unique_ptr<FlowTicket> ticket;
};
using OutQueue = AsyncQueue<Outgoing>;

// A sender on the session's outgoing queue. Sending never waits, except send_chunk, which
// waits for room in the stream's window.
class OutSender {
public:
    OutSender() = default;
    explicit OutSender(std::shared_ptr<OutQueue> queue) : queue_(std::move(queue)) {}

    // False when the queue is closed (the message is dropped).
    bool send(TunnelMessage message) const;
    bool send_text(std::string text) const;
    // False when the queue is closed or the stream was aborted.
    asio::awaitable<bool> send_chunk(TunnelMessage message,
                                     std::shared_ptr<StreamControl> control) const;

private:
    std::shared_ptr<OutQueue> queue_;
};

struct SessionExit {
    enum class Kind { Shutdown, Reconnect, AuthFailed, UpdateCredentials, Disconnected };
    Kind kind = Kind::Shutdown;
    std::string reason;       // AuthFailed, Disconnected
    Credentials credentials;  // UpdateCredentials
};

// The shared objects a session works with.
struct SessionEnv {
    std::shared_ptr<SandboxManager> sandbox;
    std::shared_ptr<SharedIndex> shared_index;
    std::shared_ptr<SharedStats> stats;
    std::shared_ptr<LastUploadSlot> last_upload;
    std::shared_ptr<UploadCounter> upload_counter;
    std::shared_ptr<TunnelInbox> inbox;
    std::shared_ptr<TunnelRuntime> runtime;
    TunnelTimings timings;
    std::string extra_ca_file;
};

// Runs one session from the handshake to its end; awaited on the runner thread.
asio::awaitable<SessionExit> connect_and_serve(const Credentials& credentials, SessionEnv& env);

// The "sync_resources" message text for a catalogue list, or nothing when the list cannot be
// written or the message would exceed the tunnel's 64 MiB limit (logged).
std::optional<std::string> catalogue_message(const std::string& device_id,
                                             const std::vector<ResourceItem>& items);

// The supervisor: keeps the tunnel connected until Shutdown or every handle is gone.
asio::awaitable<void> run_tunnel_supervisor(Credentials credentials, SessionEnv env,
                                            LocalRelay local_relay);

}  // namespace larkhome::tunnel
