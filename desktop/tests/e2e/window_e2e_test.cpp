// The real larkhome_tovu under Xvfb with a throw-away HOME: it opens its window, starts its
// own relay child, and on SIGTERM (or SIGINT, SIGHUP) shuts down leaving no child process and a
// valid settings file.
#include "config.h"
#include "platform/process.h"

#include "e2e_util.h"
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
#include <sstream>
#include <string>
#include <thread>

namespace larkhome {
namespace {

using namespace e2e;
using testing::TempDir;

// The quit signals: each ends the program through its one shutdown path.
class WindowEndToEnd : public ::testing::TestWithParam<int> {};

TEST_P(WindowEndToEnd, StartsItsRelayShowsTheWindowAndLeavesNothingBehindOnASignal) {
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

    ASSERT_EQ(::kill(app.pid(), GetParam()), 0);
    auto ended = app.wait_for(30s);
    ASSERT_TRUE(ended && ended->has_value()) << "no exit after the signal\n" << testing::read_file(log);
    EXPECT_TRUE(ended->value().success()) << ended->value().describe() << "\n" << testing::read_file(log);
    for (pid_t relay : relays) EXPECT_FALSE(process_alive(relay)) << "relay child " << relay << " left running";

    auto decoded = config::decode(testing::read_file(settings));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->server_url, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(decoded->language, "zh");
    EXPECT_FALSE(decoded->device_id.empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowEndToEnd, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

}  // namespace
}  // namespace larkhome
