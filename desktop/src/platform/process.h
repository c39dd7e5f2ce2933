#pragma once
// Child processes started with posix_spawn. No shell is involved, every descriptor of this
// process is close-on-exec and the child closes every descriptor from 3 up before it runs, so
// nothing leaks into it. Dropping a ChildProcess does NOT kill the child; only kill() does.
#include "larkhome/common/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace larkhome::platform {

struct SpawnOptions {
    // Program to run. A name without "/" is searched in $PATH.
    std::filesystem::path program;
    // Arguments after argv[0] (argv[0] is the program as given).
    std::vector<std::string> args;
    // Added to (or replacing in) this process's environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Working folder of the child; unset keeps ours.
    std::optional<std::filesystem::path> working_dir;
    // Descriptors for the child's standard streams; -1 inherits ours.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Spawns from a thread that lives as long as this process. A child that asks Linux for a
    // signal when its parent dies gets it when the thread that spawned it ends, not when this
    // process does: a child that must end with this process, and only then, needs this.
    bool from_lasting_thread = false;
};

// The program as a child would run it: a name with a "/" when it is an executable regular file,
// a name without one looked up in $PATH; nothing when there is none.
std::optional<std::filesystem::path> find_executable(const std::filesystem::path& program);

// How a child ended.
struct ExitStatus {
    int code = -1;   // exit code when it exited normally, else -1
    int signal = 0;  // the signal that ended it, else 0
    [[nodiscard]] bool success() const { return code == 0; }
    [[nodiscard]] std::string describe() const;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Leaves a running child running; it is reaped in the background when it ends, so no
    // zombie stays behind.
    ~ChildProcess();

    static Result<ChildProcess> spawn(const SpawnOptions& options);

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool valid() const { return pid_ > 0; }

    // Without waiting: the exit status when the child has ended (it is then reaped), nullopt
    // while it runs. A failure of the question is an error.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits for the child to end and reaps it.
    Result<ExitStatus> wait();
    // Waits at most `timeout`; nullopt when the child is still running then.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
    // Sends SIGKILL (nothing when already reaped).
    Result<void> kill();
    // Sends SIGTERM, the request to stop cleanly (nothing when already reaped).
    Result<void> terminate();
    // kill() then wait(); errors of both are ignored.
    void kill_and_reap();
    // terminate(), then waits up to `grace` for the child to end, then kill_and_reap(). Blocks
    // for at most about `grace`; errors are ignored. True when the child ended by itself.
    bool stop(std::chrono::milliseconds grace);

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    // Forgets the child without killing it; it is reaped in the background when it ends.
    void let_go() noexcept;
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

}  // namespace larkhome::platform
