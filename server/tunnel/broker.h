#pragma once
// The registry of live desktop tunnels and one tunnel's session: the write
// side shared by every request of that desktop and the reply queues by which
// the read loop hands a desktop's answers to the waiting request.
//
// This header is free of Beast; the WebSocket lives in broker.cpp.
#include "larkhome/common/async_queue.h"
#include "larkhome/common/asio.h"
#include "larkhome/common/tunnel_message.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace larkhome::server::http {
class RequestContext;
}

namespace larkhome::server::tunnel {

// Limits of the tunnel and of the relayed requests. The built values are the
// defaults; tests shorten them through LARKHOME_TEST_* environment variables
// (see Timings()).
struct TunnelTimings {
    std::chrono::milliseconds write_timeout{10'000};    // one message write
    std::chrono::milliseconds queue_full_wait{3'000};   // read loop waiting for room in a reply queue
    std::chrono::milliseconds stream_idle{30'000};      // stream: silence from the desktop
    std::chrono::milliseconds lyric_wait{5'000};        // lyric answer
    std::chrono::milliseconds upload_answer{30'000};    // upload: answer after the end
    std::size_t read_limit = 64 * 1024 * 1024;          // largest message a desktop may send
    std::size_t reply_queue_capacity = 256;
};
// Read once: the defaults, with LARKHOME_TEST_WRITE_TIMEOUT_MS,
// LARKHOME_TEST_QUEUE_FULL_WAIT_MS, LARKHOME_TEST_STREAM_IDLE_MS,
// LARKHOME_TEST_LYRIC_WAIT_MS, LARKHOME_TEST_UPLOAD_ANSWER_MS and
// LARKHOME_TEST_REPLY_QUEUE_CAPACITY applied when set.
const TunnelTimings& Timings();

// One request's reply queue. `overflowed` turns true when the read loop had to
// drop a message for it (the queue stayed full): the request's answer can no
// longer be complete. The queue is closed at the same time, so a waiting pop
// returns at once.
struct ReplyQueue {
    explicit ReplyQueue(std::size_t capacity) : queue(AsyncQueue<TunnelMessage>::create(capacity)) {}
    std::shared_ptr<AsyncQueue<TunnelMessage>> queue;
    std::atomic<bool> overflowed{false};
};

struct SessionIO;  // the WebSocket and its writer (broker.cpp)

class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    ClientSession(std::uint64_t user_id, std::string device_id, std::shared_ptr<SessionIO> io);
    ~ClientSession();

    const std::uint64_t UserID;
    const std::string DeviceID;

    // Writes one message (relay form) within the write deadline. Returns "" on
    // success, else the error text. Messages are written one at a time, in the
    // order Send was called.
    asio::awaitable<std::string> Send(TunnelMessage message);

    // Files a new reply queue under the request id (replacing one of the same id).
    std::shared_ptr<ReplyQueue> RegisterStreamChan(const std::string& request_id);
    void UnregisterStreamChan(const std::string& request_id);

    // Read loop side: hands a reply to its request's queue; waits up to the
    // queue-full limit for room. Drops silently when no queue is filed.
    asio::awaitable<void> Route(TunnelMessage message);

    // Closes the connection at the network level (no close frame).
    void CloseNow();
    // Sends a close frame after the messages already queued; the read loop
    // ends when the desktop answers it (or the write deadline cuts it).
    void CloseGracefully();
    // Closes every reply queue: the requests waiting on this desktop end now.
    void CloseAllStreams();

    std::shared_ptr<SessionIO> io() const { return io_; }

private:
    std::shared_ptr<SessionIO> io_;
    std::map<std::string, std::shared_ptr<ReplyQueue>> StreamResp;
    std::shared_mutex respMu;
};

// Result of GetSession: a session, or the error text.
struct SessionLookup {
    std::shared_ptr<ClientSession> session;
    std::string error;
};

class Broker {
public:
    // Upgrades the request and serves the tunnel until it ends.
    asio::awaitable<void> HandleWebSocket(http::RequestContext& ctx, std::uint64_t user_id,
                                          const std::string& device_id, const std::string& device_name);
    SessionLookup GetSession(std::uint64_t user_id, const std::string& device_id);
    void DisconnectUser(std::uint64_t user_id);
    // At a stop: every tunnel gets a close frame (CloseAll) or is cut (CloseAllNow).
    void CloseAll();
    void CloseAllNow();
    // Replaces one desktop's catalogue (used by the read loop); throws nothing.
    // The list is taken apart as it is read: its texts move into the rows.
    asio::awaitable<void> handleSyncResources(std::uint64_t user_id, const std::string& device_id,
                                              json::Json items);

    // Number of live sessions (for tests and logs).
    std::size_t SessionCount();

private:
    static std::string sessionKey(std::uint64_t user_id, const std::string& device_id);
    std::map<std::string, std::shared_ptr<ClientSession>> sessions;
    std::shared_mutex mu;
};

Broker& GlobalBroker();

// True when the request asks for a WebSocket upgrade.
bool IsWebSocketUpgrade(http::RequestContext& ctx);

// A new random (version 4) UUID, lower-case 36-character text.
std::string NewRequestID();

}  // namespace larkhome::server::tunnel
