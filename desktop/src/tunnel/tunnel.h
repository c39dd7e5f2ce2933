#pragma once
// The desktop's reverse tunnel to the relay server, as the window sees it: the handle, the
// commands it sends, the status record it reads and the catalogue list it shares. Plain
// standard headers only; the machinery lives in tunnel_state.h, session.h and runtime.h.
#include "larkhome/common/resource_item.h"
#include "larkhome/common/result.h"

#include <atomic>
#include <chrono>
#include <cstddef>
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
class SharedStats;
struct LastUploadSlot;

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

using UploadCounter = std::atomic<std::uint64_t>;

// ---- commands --------------------------------------------------------------------------------

struct Credentials {
    std::string server_url;
    std::string token;
    std::string device_id;
    std::string device_name;

    bool operator==(const Credentials&) const = default;
};

struct TunnelCommand {
    struct ReconnectNow {};
    struct SyncResources {
        std::vector<ResourceItem> items;
    };
    struct Shutdown {};
    struct UpdateCredentials {
        Credentials credentials;
    };
    std::variant<ReconnectNow, SyncResources, Shutdown, UpdateCredentials> value;
};

// ---- timings and the local relay -------------------------------------------------------------

struct TunnelTimings {
    std::chrono::milliseconds heartbeat{15'000};
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds send_timeout{10'000};
    std::chrono::milliseconds short_pause{2'000};
    std::chrono::milliseconds long_pause{4'000};

    // Limits a relay cannot push past; tests scale them down.
    // An upload must average upload_min_rate bytes a second; a burst banks at most
    // upload_window ahead (the same is its grace at the start). One that falls behind gives
    // its place up when a new upload needs it.
    std::chrono::milliseconds upload_window{30'000};
    std::uint64_t upload_min_rate = 8 * 1024;
    // Streams of a session with their file open at once, and how many more may wait for their
    // turn (holding no file); one more is refused at once.
    std::size_t streams_running = 256;
    std::size_t streams_waiting = 8'192;
};

// How the supervisor reaches the local relay launcher (the real one, or a test's).
struct LocalRelay {
    // Loopback host and port when the address names a local relay, else nothing.
    std::function<std::optional<std::pair<std::string, std::uint16_t>>(const std::string&)> is_local;
    std::function<bool(const std::string&, std::uint16_t)> is_reachable;
    // Blocking start of the local relay; an error text when it failed.
    std::function<Result<bool>(const std::string&)> ensure_running;

    static LocalRelay from_manager(std::shared_ptr<LocalServerManager> manager);
};

// Everything a tunnel needs besides the credentials.
struct TunnelOptions {
    TunnelTimings timings;
    LocalRelay local_relay;
    // Extra CA certificate file trusted for "wss" besides the system's store (platform::TlsTrust).
    std::string extra_ca_file;
};

// ---- handle ----------------------------------------------------------------------------------

// Copyable; the tunnel stops by itself when the last copy goes.
class TunnelHandle {
public:
    // Starts the runner thread and the runtime; an error text when either cannot be made.
    static Result<TunnelHandle> start(std::string server_url, std::string token, std::string device_id,
                                      std::string device_name, std::shared_ptr<SandboxManager> sandbox,
                                      std::shared_ptr<SharedIndex> shared_index,
                                      std::shared_ptr<LocalServerManager> local_server);
    static Result<TunnelHandle> start_with(Credentials credentials, std::shared_ptr<SandboxManager> sandbox,
                                           std::shared_ptr<SharedIndex> shared_index, TunnelOptions options);

    // Commands; never block, report nothing, no effect after the tunnel has stopped.
    void reconnect_now() const;
    void sync_resources(std::vector<ResourceItem> items) const;
    void update_credentials(Credentials credentials) const;
    void shutdown() const;

    // Never block (a short lock at most).
    [[nodiscard]] std::optional<std::string> take_last_upload_path() const;
    [[nodiscard]] TunnelStats get_stats() const;
    [[nodiscard]] std::uint64_t upload_count() const { return upload_counter_->load(); }
    [[nodiscard]] const std::shared_ptr<TunnelRuntime>& runtime() const { return runtime_; }

    // Waits until the supervisor has returned (after Shutdown); true when it did in time.
    [[nodiscard]] bool wait_stopped(std::chrono::milliseconds timeout) const;

private:
    struct Sender;   // closes the command queue when the last handle copy goes
    struct Stopped;  // set once the runner thread is done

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
