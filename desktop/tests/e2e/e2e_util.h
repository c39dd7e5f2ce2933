#pragma once
// What the end-to-end tests of the desktop program share: waiting for a condition, a free
// loopback port, finding programs and child processes, and an Xvfb server of their own.
#include "larkhome/testing/net.h"
#include "larkhome/testing/wait.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace larkhome::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window takes its time: the condition is asked every 50 ms.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return testing::eventually(done, limit, 50ms);
}

using testing::free_port;

inline std::optional<fs::path> find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (fs::exists(fs::path(dir) / name)) return fs::path(dir) / name;
    return std::nullopt;
}

// The children of `parent` whose program name is `comm`, from /proc.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == comm)
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

inline bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// An Xvfb server of its own; the display number comes back on a pipe (-displayfd). -noreset:
// an X server resets itself each time its last client leaves, and a client that connects
// during that reset is turned away. The tests' xwininfo probes come and go while the
// program is still starting, so without it a slow machine saw the program's own first
// connection fail ("could not connect to display").
class Xvfb {
public:
    explicit Xvfb(const fs::path& program) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        platform::SpawnOptions options;
        options.program = program;
        options.args = {"-displayfd", "1", "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
        options.stdout_fd = fds[1];
        options.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        auto child = platform::ChildProcess::spawn(options);
        ::close(fds[1]);
        ::close(options.stderr_fd);
        if (!child) {
            ::close(fds[0]);
            return;
        }
        child_ = std::move(child).value();
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (child_.valid()) {
            ::kill(child_.pid(), SIGTERM);
            (void)child_.wait_for(5s);
            child_.kill_and_reap();
        }
    }
    [[nodiscard]] const std::string& display() const { return display_; }

private:
    platform::ChildProcess child_;
    std::string display_;
};

}  // namespace larkhome::e2e
