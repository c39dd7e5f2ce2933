// The real larkhome_tovu under Xvfb with a throw-away HOME: it opens its window, starts its
// own relay child, and on SIGTERM (or SIGINT, SIGHUP) or when its window is destroyed from
// outside shuts down, its relay child stopped cleanly and a valid settings file left.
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

// Runs a program to its end with its error output thrown away; true when it exits with 0.
bool run_quietly(const fs::path& program, std::vector<std::string> args, std::string* out = nullptr,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
    TempDir scratch("lh-e2e-run");
    const fs::path captured = scratch / "out";
    platform::SpawnOptions q;
    q.program = program;
    q.args = std::move(args);
    q.env = std::move(env);
    q.stdout_fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    q.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto probe = platform::ChildProcess::spawn(q);
    ::close(q.stdout_fd);
    ::close(q.stderr_fd);
    if (!probe) return false;
    auto status = probe->wait();
    if (out) *out = testing::read_file(captured);
    return status && status->success();
}

// The real program under its own Xvfb with a throw-away HOME, its window shown and its own
// relay child answering. Each test ends it one way and checks that nothing is left behind.
class WindowEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb_program_ = find_program("Xvfb");
        xwininfo_ = find_program("xwininfo");
        if (!xvfb_program_ || !xwininfo_) GTEST_SKIP() << "Xvfb and xwininfo are needed";
        xvfb_.emplace(*xvfb_program_);
        ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";

        testing::write_file(settings_,
                            "{\n  \"server_url\": \"http://127.0.0.1:" + std::to_string(port_) +
                                "\",\n  \"token\": \"e2e-not-a-real-token\",\n  \"language\": \"zh\"\n}\n");
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);

        const int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        platform::SpawnOptions options;
        options.program = LARKHOME_TOVU_PATH;
        options.env = {{"HOME", home_.path().string()},
                       {"DISPLAY", xvfb_->display()},
                       {"QT_QPA_PLATFORM", "xcb"},
                       {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                       {"SDL_AUDIODRIVER", "dummy"}};
        options.working_dir = home_.path();
        options.stdout_fd = log_fd;
        options.stderr_fd = log_fd;
        auto spawned = platform::ChildProcess::spawn(options);
        ::close(log_fd);
        ASSERT_TRUE(spawned) << spawned.error();
        app_ = std::move(spawned).value();

        // The window appears under its title.
        ASSERT_TRUE(wait_until([&] { return run_quietly(*xwininfo_, window_query()); }, 30s))
            << testing::read_file(log_);
        // Its own relay child answers on the configured port.
        ASSERT_TRUE(wait_until(
            [&] {
                relays_ = children_named(app_.pid(), "larkhome-server");
                return !relays_.empty() && testing::port_answers(port_);
            },
            30s))
            << testing::read_file(log_);
    }
    void TearDown() override { app_.kill_and_reap(); }

    [[nodiscard]] std::vector<std::string> window_query() const {
        return {"-display", xvfb_->display(), "-name", "Quillnest"};
    }
    // The "0x…" id of the top-level window (Qt names some of its inner windows the same).
    [[nodiscard]] std::string window_id() const {
        std::string tree;
        if (!run_quietly(*xwininfo_, {"-display", xvfb_->display(), "-root", "-children"}, &tree)) return {};
        std::istringstream lines(tree);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"Quillnest\": (\"larkhome_tovu\"") == std::string::npos) continue;
            const auto begin = line.find("0x");
            if (begin == std::string::npos) return {};
            return line.substr(begin, line.find(' ', begin) - begin);
        }
        return {};
    }

    // The program ends by itself, successfully; its relay child stopped cleanly (the relay's
    // last log line is written after its database is closed); the settings are intact.
    void expect_clean_end() {
        auto ended = app_.wait_for(30s);
        ASSERT_TRUE(ended && ended->has_value()) << "no exit\n" << testing::read_file(log_);
        EXPECT_TRUE(ended->value().success()) << ended->value().describe() << "\n"
                                              << testing::read_file(log_);
        for (pid_t relay : relays_)
            EXPECT_FALSE(process_alive(relay)) << "relay child " << relay << " left running";
        const std::string relay_log = testing::read_file(home_ / ".larkhome" / "server_local.log");
        EXPECT_NE(relay_log.find("服务端已停止"), std::string::npos) << relay_log;
        // The child worked in the data folder: its database is there.
        EXPECT_TRUE(fs::exists(home_ / ".larkhome" / "lark_home.db"));

        auto decoded = config::decode(testing::read_file(settings_));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->server_url, "http://127.0.0.1:" + std::to_string(port_));
        EXPECT_EQ(decoded->language, "zh");
        EXPECT_FALSE(decoded->device_id.empty());
    }

    std::optional<fs::path> xvfb_program_, xwininfo_;
    std::optional<Xvfb> xvfb_;
    TempDir home_{"lh-window-e2e"};
    const std::uint16_t port_ = free_port();
    const fs::path settings_ = home_ / ".larkhome" / config::kConfigFileName;
    const fs::path log_ = home_ / "tovu.log";
    platform::ChildProcess app_;
    std::vector<pid_t> relays_;
};

// The quit signals: each ends the program through its one shutdown path.
class WindowEndToEndSignal : public WindowEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(WindowEndToEndSignal, LeavesNothingBehind) {
    ASSERT_EQ(::kill(app_.pid(), GetParam()), 0);
    expect_clean_end();
}

// A window destroyed from outside, with no close request, quits the program as a close does.
TEST_F(WindowEndToEnd, WindowDestroyedFromOutsideQuitsLikeAClose) {
    const auto xdotool = find_program("xdotool");
    if (!xdotool) GTEST_SKIP() << "xdotool is needed";
    const std::string id = window_id();
    ASSERT_FALSE(id.empty()) << "no top-level window";
    ASSERT_TRUE(run_quietly(*xdotool, {"windowclose", id}, nullptr, {{"DISPLAY", xvfb_->display()}}))
        << "xdotool could not destroy window " << id;
    expect_clean_end();
}

// Killed outright (or crashed), the program stops nothing itself: its relay child still ends,
// through its graceful stop, instead of running on for the next window to find.
TEST_F(WindowEndToEnd, ItsRelayChildEndsWhenTheProgramIsKilled) {
    ASSERT_EQ(::kill(app_.pid(), SIGKILL), 0);
    (void)app_.wait();
    for (pid_t relay : relays_)
        EXPECT_TRUE(wait_until([&] { return !process_alive(relay); }, 30s))
            << "relay child " << relay << " left running";
    EXPECT_TRUE(wait_until([&] { return !testing::port_answers(port_); }, 10s));
    const std::string relay_log = testing::read_file(home_ / ".larkhome" / "server_local.log");
    EXPECT_NE(relay_log.find("服务端已停止"), std::string::npos) << relay_log;
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowEndToEndSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM  ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

}  // namespace
}  // namespace larkhome
