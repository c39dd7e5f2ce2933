// The real larkhome_tovu under Xvfb with a throw-away HOME: it opens its window, starts its
// own relay child, and on SIGTERM shuts down leaving no child process and a valid settings
// file.
#include "config.h"
#include "platform/process.h"

#include "larkhome/testing/files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace larkhome {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::optional<fs::path> find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (fs::exists(fs::path(dir) / name)) return fs::path(dir) / name;
    return std::nullopt;
}

// The children of `parent` whose program name is `comm`, from /proc.
std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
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

bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// An Xvfb server of its own; the display number comes back on a pipe (-displayfd).
class Xvfb {
public:
    explicit Xvfb(const fs::path& program) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        platform::SpawnOptions options;
        options.program = program;
        options.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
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
    const std::string& display() const { return display_; }

private:
    platform::ChildProcess child_;
    std::string display_;
};

TEST(WindowEndToEnd, StartsItsRelayShowsTheWindowAndLeavesNothingBehindOnSigterm) {
    const auto xvfb_program = find_program("Xvfb");
    const auto xwininfo = find_program("xwininfo");
    if (!xvfb_program || !xwininfo) GTEST_SKIP() << "Xvfb and xwininfo are needed";
    Xvfb xvfb(*xvfb_program);
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";

    TempDir home("lh-window-e2e");
    const std::uint16_t port = free_port();
    const fs::path settings = home / ".larkhome" / config::kConfigFileName;
    testing::write_file(settings, "{\n  \"server_url\": \"http://127.0.0.1:" + std::to_string(port) +
                                      "\",\n  \"token\": \"e2e-not-a-real-token\",\n  \"language\": \"zh\"\n}\n");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);

    const fs::path log = home / "tovu.log";
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::SpawnOptions options;
    options.program = LARKHOME_TOVU_PATH;
    options.env = {{"HOME", home.path().string()},
                   {"DISPLAY", xvfb.display()},
                   {"QT_QPA_PLATFORM", "xcb"},
                   {"XDG_RUNTIME_DIR", (home / "run").string()},
                   {"SDL_AUDIODRIVER", "dummy"}};
    options.working_dir = home.path();
    options.stdout_fd = log_fd;
    options.stderr_fd = log_fd;
    auto spawned = platform::ChildProcess::spawn(options);
    ::close(log_fd);
    ASSERT_TRUE(spawned) << spawned.error();
    platform::ChildProcess app = std::move(spawned).value();
    struct Reaper {
        platform::ChildProcess& app;
        ~Reaper() { app.kill_and_reap(); }
    } reaper{app};

    // The window appears under its title.
    const bool window = wait_until(
        [&] {
            platform::SpawnOptions q;
            q.program = *xwininfo;
            q.args = {"-display", xvfb.display(), "-name", "Quillnest"};
            q.stdout_fd = q.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            auto probe = platform::ChildProcess::spawn(q);
            ::close(q.stdout_fd);
            if (!probe) return false;
            auto status = probe->wait();
            return status && status->success();
        },
        30s);
    ASSERT_TRUE(window) << testing::read_file(log);

    // Its own relay child answers on the configured port.
    std::vector<pid_t> relays;
    ASSERT_TRUE(wait_until(
        [&] {
            relays = children_named(app.pid(), "larkhome-server");
            return !relays.empty();
        },
        30s))
        << testing::read_file(log);

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    auto ended = app.wait_for(30s);
    ASSERT_TRUE(ended && ended->has_value()) << "no exit after SIGTERM\n" << testing::read_file(log);
    EXPECT_TRUE(ended->value().success()) << ended->value().describe() << "\n" << testing::read_file(log);
    for (pid_t relay : relays) EXPECT_FALSE(process_alive(relay)) << "relay child " << relay << " left running";

    auto decoded = config::decode(testing::read_file(settings));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->server_url, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(decoded->language, "zh");
    EXPECT_FALSE(decoded->device_id.empty());
}

}  // namespace
}  // namespace larkhome
