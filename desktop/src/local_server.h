#pragma once
// Runs the relay server as a child process when the desktop's server address is local. The
// child always works in the data folder, so its SQLite database and token key live in one place
// per user (the place `scripts/run --server` uses too), never beside a program in a build folder.
#include "platform/process.h"
#include "larkhome/common/result.h"
#include "platform/system.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkhome {

namespace local_server {

inline constexpr const char* kProgramName = "larkhome-server";
inline constexpr const char* kLogName = "server_local.log";

// The loopback host ("localhost", "127.0.0.1" or "::1") and port of a local relay address.
std::optional<std::pair<std::string, std::uint16_t>> is_local_server_url(std::string_view url);

// Whether a TCP connection to that loopback port succeeds within `timeout` per address.
bool is_port_reachable(const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(250));

// Where the relay server program is looked for, in order.
std::vector<std::filesystem::path> program_candidates(const platform::Folders& folders);

// ".larkhome" in the home folder, or in the temporary folder when the home is unknown. Holds
// the child's log, and is the child's working folder, where its database lands.
std::filesystem::path data_dir(const platform::Folders& folders);

// The variables the child gets on top of this process's environment (`getenv` reads that):
// its port; this process's pid, so that it ends with this process; and SQLite (in the data
// folder) unless the user chose the database with PG_DSN or USE_SQLITE, as `scripts/run --server`
// chooses it.
std::vector<std::pair<std::string, std::string>> child_environment(
    std::uint16_t port, const std::function<const char*(const char*)>& getenv);

}  // namespace local_server

// What ensure started found or did.
enum class LocalServerState {
    NotLocal,        // the address is not a loopback address: nothing done
    AlreadyRunning,  // a relay answered without this call starting one
    Started,         // this call started the child, which now answers
};

// Waits of the launcher; tests scale them down.
struct LocalServerTimings {
    std::chrono::milliseconds probe_timeout{250};
    std::chrono::milliseconds poll_interval{150};
    std::chrono::milliseconds running_child_wait{2000};
    std::chrono::milliseconds startup_wait{3000};
    // How long a stopping child may take after SIGTERM before it is killed: the relay's own
    // grace for requests in flight.
    std::chrono::milliseconds stop_grace{5000};
};

class LocalServerManager {
public:
    explicit LocalServerManager(platform::Folders folders = platform::Folders::system(),
                                LocalServerTimings timings = {});
    LocalServerManager(const LocalServerManager&) = delete;
    LocalServerManager& operator=(const LocalServerManager&) = delete;
    // Leaves a running child running; only shutdown() stops it.
    ~LocalServerManager() = default;

    // Whether the relay of a local address answers, starting it when needed. Error: a
    // ready-to-show text. Blocks for up to about 5 seconds; never call it on the UI thread.
    Result<LocalServerState> ensure_started(std::string_view server_url);
    // ensure_started as a yes or no: false when the address is not local, true when it answers.
    Result<bool> ensure_running(std::string_view server_url);

    // Asks the child this program started, if any, to stop (SIGTERM), waits up to stop_grace for
    // it to finish its requests and close its database, then kills and reaps it. Blocks for up
    // to stop_grace. Later calls start nothing.
    void shutdown();

    // The pid of the recorded child, if any.
    std::optional<pid_t> child_pid() const;

private:
    // Polls the port until it answers or `until` passes (a last test is made then).
    bool poll_port(const std::string& host, std::uint16_t port,
                   std::chrono::steady_clock::time_point until) const;

    platform::Folders folders_;
    LocalServerTimings timings_;
    std::mutex start_mutex_;  // one start at a time
    mutable std::mutex child_mutex_;
    std::optional<platform::ChildProcess> child_;
    bool shut_down_ = false;  // guarded by child_mutex_
};

}  // namespace larkhome
