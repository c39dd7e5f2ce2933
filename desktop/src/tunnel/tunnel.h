#pragma once
// The desktop's reverse tunnel to the relay server: the handle the window holds, the commands
// it sends, the status record it reads, and the shared values the tunnel fills in.
#include "larkhome/common/async_queue.h"
#include "larkhome/common/resource_item.h"
#include "platform/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace larkhome {

class SandboxManager;
class LocalServerManager;

namespace tunnel {

class TunnelRuntime;

// ---- status record ---------------------------------------------------------------------------

inline constexpr const char* kStatusOffline = "offline";
inline constexpr const char* kStatusReconnecting = "reconnecting";
inline constexpr const char* kStatusOnline = "online";
inline constexpr const char* kStatusAuthExpired = "auth_expired";

struct TunnelStats {
    std::string status = kStatusOffline;
    std::string message = "未连接";
    std::string last_error;
    std::string last_heartbeat;  // local "HH:MM:SS" of the last connect or pong
    std::uint64_t latency_ms = 0;
    std::uint32_t reconnect_attempts = 0;
    bool connected = false;

    bool operator==(const TunnelStats&) const = default;
};

// The status record with its lock; readers always take complete copies.
class SharedStats {
public:
    TunnelStats get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    template <class F>
    void modify(F&& f) {
        std::lock_guard lock(mutex_);
        f(value_);
    }

private:
    mutable std::mutex mutex_;
    TunnelStats value_;
};

// Sets the connected flag, status word, message and last error; leaves the rest alone.
void update_stats(SharedStats& stats, bool connected, const char* status, std::string message,
                  std::string last_error);

// The shared catalogue list the window replaces after each scan.
struct SharedIndex {
    std::mutex mutex;
    std::vector<ResourceItem> items;

    std::vector<ResourceItem> copy() {
        std::lock_guard lock(mutex);
        return items;
    }
    void replace(std::vector<ResourceItem> list) {
        std::lock_guard lock(mutex);
        items = std::move(list);
    }
};

// Path of the most recently finished relayed upload.
struct LastUploadSlot {
    std::mutex mutex;
    std::optional<std::string> path;
};

using UploadCounter = std::atomic<std::uint64_t>;

// ---- commands --------------------------------------------------------------------------------

struct TunnelCommand {
    struct ReconnectNow {};
    struct SyncResources {
        std::vector<ResourceItem> items;
    };
    struct Shutdown {};
    struct UpdateCredentials {
        std::string server_url;
        std::string token;
        std::string device_id;
        std::string device_name;
    };
    std::variant<ReconnectNow, SyncResources, Shutdown, UpdateCredentials> value;
};

// What the session's own helpers (socket reader, stream tasks) report to the runner thread.
struct SessionEvent {
    enum class Kind { Text, Eof, Closed, ReadError, StreamDone };
    std::uint64_t session = 0;
    Kind kind = Kind::Text;
    std::string text;         // message text, or error description
    const void* tag = nullptr;  // StreamDone: identity of the finished task
};

// The runner thread's one inbox: commands from the window and events of the current session.
// Events of an earlier session are recognised by their session number and dropped.
struct TunnelInput {
    std::variant<TunnelCommand, SessionEvent> value;
};
using TunnelInbox = AsyncQueue<TunnelInput>;

// ---- timings and the pause schedule ----------------------------------------------------------

struct TunnelTimings {
    std::chrono::milliseconds heartbeat{15'000};
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds send_timeout{10'000};
    std::chrono::milliseconds short_pause{2'000};
    std::chrono::milliseconds long_pause{4'000};
};

// Pause before the next attempt: long when more than three failures preceded the session
// (`attempts_before` is the count read before it) or when a loopback relay refused or timed out.
std::chrono::milliseconds reconnect_pause(const TunnelTimings& timings,
                                          std::uint32_t attempts_before, bool long_pause);

// True when a failure text says that the relay refused the connection or did not answer.
bool is_refused_or_timeout(const std::string& reason);

// ---- local relay server ----------------------------------------------------------------------

// How the supervisor reaches the local relay launcher (the real one, or a test's).
struct LocalRelay {
    // Loopback host and port when the address names a local relay, else nothing.
    std::function<std::optional<std::pair<std::string, std::uint16_t>>(const std::string&)> is_local;
    std::function<bool(const std::string&, std::uint16_t)> is_reachable;
    // Blocking start of the local relay; an error text when it failed.
    std::function<Result<bool>(const std::string&)> ensure_running;

    static LocalRelay from_manager(std::shared_ptr<LocalServerManager> manager);
};

// ---- handle ----------------------------------------------------------------------------------

struct Credentials {
    std::string server_url;
    std::string token;
    std::string device_id;
    std::string device_name;
};

// Everything a tunnel needs besides the credentials.
struct TunnelOptions {
    TunnelTimings timings;
    LocalRelay local_relay;
    // Extra CA certificate file trusted for "wss" besides the system's (tests).
    std::string extra_ca_file;
};

class TunnelHandle {
public:
    // Starts the runner thread and the runtime; an error text when either cannot be made.
    static Result<TunnelHandle> start(std::string server_url, std::string token,
                                      std::string device_id, std::string device_name,
                                      std::shared_ptr<SandboxManager> sandbox,
                                      std::shared_ptr<SharedIndex> shared_index,
                                      std::shared_ptr<LocalServerManager> local_server);
    static Result<TunnelHandle> start_with(Credentials credentials,
                                           std::shared_ptr<SandboxManager> sandbox,
                                           std::shared_ptr<SharedIndex> shared_index,
                                           TunnelOptions options);

    // Commands; never block, report nothing, no effect after the tunnel has stopped.
    void reconnect_now() const;
    void sync_resources(std::vector<ResourceItem> items) const;
    void update_credentials(std::string server_url, std::string token, std::string device_id,
                            std::string device_name) const;
    void shutdown() const;

    std::optional<std::string> take_last_upload_path() const;
    TunnelStats get_stats() const;
    std::uint64_t upload_count() const { return upload_counter_->load(); }
    const std::shared_ptr<TunnelRuntime>& runtime() const { return runtime_; }

    // Waits until the supervisor has returned (after Shutdown); true when it did in time.
    bool wait_stopped(std::chrono::milliseconds timeout) const;

private:
    struct Sender;  // closes the command queue when the last handle copy goes
    struct Stopped {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };

    void send(TunnelCommand command) const;

    std::shared_ptr<Sender> cmd_tx_;
    std::shared_ptr<SharedStats> stats_;
    std::shared_ptr<LastUploadSlot> last_upload_;
    std::shared_ptr<UploadCounter> upload_counter_;
    std::shared_ptr<TunnelRuntime> runtime_;
    std::shared_ptr<Stopped> stopped_;
};

}  // namespace tunnel
}  // namespace larkhome
