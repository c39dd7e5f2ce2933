#pragma once
// The real relay server as a child process of a test or a benchmark, on a loopback port.
// Nothing of this machine's configuration leaks in: the relay gets only the variables given
// (plus PATH, HOME and the sanitizers' *SAN_OPTIONS, so a sanitizer build reports the same way
// in the child). Not thread-safe; one owner.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace larkhome::testing {

// The first sanitizer report (AddressSanitizer, LeakSanitizer, ThreadSanitizer, UBSan) in a
// program's output, from the start of its line; "" when there is none.
std::string find_sanitizer_report(const std::string& output);

struct RelayOptions {
    std::string binary;                                    // the larkhome-server program
    std::filesystem::path workdir;                         // its working folder (must exist)
    std::vector<std::pair<std::string, std::string>> env;  // e.g. USE_SQLITE, SQLITE_PATH
    std::uint16_t port = 0;  // 0: a free one (PORT in env wins); wait_ready moves to another if it is taken
    // Empty: stdout and stderr go to relay-<port>.out / .err in workdir, emptied at start.
    // Else both streams are appended to this one file in workdir (a restarted relay adds to it).
    std::string log_name;
};

class RelayProcess {
public:
    // Starts the relay; LISTEN_HOST is 127.0.0.1 unless env sets it. Does not wait for it to
    // listen (see wait_ready). Throws std::runtime_error when the program cannot be started.
    explicit RelayProcess(RelayOptions options);
    // terminate(3 s). A sanitizer report in the relay's output (a sanitizer build) is printed
    // and ends the test program, so no finding of the child passes unseen.
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    // Waits until the relay itself listens on its port; false when the process ended first or
    // `limit` passed. A port picked for it that was taken before it listened is picked again
    // and the relay started on that one (port() tells which).
    bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits for the process to end: its exit status, or -1 when it ended by a signal or is still
    // running after `limit`.
    int wait_exit(std::chrono::milliseconds limit);
    // SIGTERM (the relay's graceful stop), then wait_exit(limit); SIGKILL when it outlives `limit`.
    int terminate(std::chrono::milliseconds limit);
    // SIGKILL and reap: a crash, as far as the relay's files are concerned.
    void kill();
    bool alive();

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string stdout_text() const;
    [[nodiscard]] std::string stderr_text() const;
    [[nodiscard]] std::string log() const;  // stdout then stderr, or the one log file
    // The first sanitizer report in the output ("" when none).
    [[nodiscard]] std::string sanitizer_report() const;

private:
    void Spawn();
    // Whether this start's output tells that its port was taken.
    [[nodiscard]] bool lost_its_port() const;

    RelayOptions options_;
    bool picks_port_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::filesystem::path out_path_, err_path_;
    std::size_t log_start_ = 0;  // where this start's output begins in a shared log file
};

}  // namespace larkhome::testing
