#include "local_server.h"
#include "platform/fs.h"
#include "test_util.h"
#include "larkhome/testing/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

using namespace larkhome;
using namespace std::chrono_literals;
using larkhome::test::read_file;
using larkhome::test::TempDir;
using larkhome::test::write_file;
namespace fs = std::filesystem;

namespace {

// Binds a loopback listener on a free port; closing it frees the port again.
struct Listener {
    platform::UniqueFd fd;
    std::uint16_t port = 0;
    // Throws when the port cannot be had, so a test fails there instead of going on with port 0.
    Listener() {
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd.get(), 8) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("loopback listener: " + std::string(std::strerror(errno)));
        port = ntohs(a.sin_port);
    }
};

std::uint16_t free_port() { return Listener().port; }

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Ended but not yet reaped.
bool is_zombie(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A stand-in relay server: listens on $PORT and reports its working folder.
constexpr const char* kListeningServer =
    "#!/bin/sh\n"
    "exec python3 -c 'import os,signal,socket,sys,time\n"
    // Like the relay: SIGTERM is a request to finish up, answered with a last log line.
    "signal.signal(signal.SIGTERM, lambda *a: (print(\"stopped cleanly\", flush=True), sys.exit(0)))\n"
    // The log lines go out before the port opens: the test may stop the child as soon as
    // the port answers.
    "print(\"listening\", os.environ[\"PORT\"], os.getcwd(), flush=True)\n"
    "print(\"to stderr\", file=sys.stderr, flush=True)\n"
    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind((\"127.0.0.1\", int(os.environ[\"PORT\"]))); s.listen(16)\n"
    "time.sleep(120)'\n";
// Like the relay started by a desktop: asks for a signal when its parent goes (SIGUSR1 here,
// so that the log tells it from the stop request), and logs who it was told and who it has.
constexpr const char* kParentWatchingServer =
    "#!/bin/sh\n"
    "exec python3 -c 'import ctypes,os,signal,socket,sys,time\n"
    "signal.signal(signal.SIGUSR1, lambda *a: print(\"parent gone\", flush=True))\n"
    "signal.signal(signal.SIGTERM, lambda *a: (print(\"stopped cleanly\", flush=True), sys.exit(0)))\n"
    "ctypes.CDLL(None).prctl(1, signal.SIGUSR1)\n"  // PR_SET_PDEATHSIG
    "print(\"told\", os.environ.get(\"LARKHOME_PARENT_PID\"), \"has\", os.getppid(),\n"
    "      \"sqlite\", os.environ.get(\"USE_SQLITE\"), flush=True)\n"
    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind((\"127.0.0.1\", int(os.environ[\"PORT\"]))); s.listen(16)\n"
    "time.sleep(120)'\n";
constexpr const char* kSilentServer = "#!/bin/sh\nexec sleep 120\n";
// Listens, but takes no notice of SIGTERM.
constexpr const char* kStubbornServer =
    "#!/bin/sh\n"
    "exec python3 -c 'import os,signal,socket,time\n"
    "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind((\"127.0.0.1\", int(os.environ[\"PORT\"]))); s.listen(16)\n"
    "time.sleep(120)'\n";

void install(const fs::path& path, const char* script) {
    write_file(path, script);
    fs::permissions(path, fs::perms::owner_all);
}

class LocalServerTest : public ::testing::Test {
protected:
    TempDir tmp;
    // The layout of a build folder: build/desktop/src/ui/larkhome_tovu and build/server/.
    fs::path exe = tmp / "build" / "desktop" / "src" / "ui" / "larkhome_tovu";
    fs::path server = tmp / "build" / "server" / "larkhome-server";
    platform::Folders folders{tmp / "home", tmp / "work", exe, tmp / "t"};
    // A stopping child gets a long grace: the wait ends as soon as it has finished.
    LocalServerTimings fast{100ms, 20ms, 300ms, 10000ms, 20000ms};

    void SetUp() override {
        fs::create_directories(tmp / "home");
        fs::create_directories(tmp / "work");
        fs::create_directories(exe.parent_path());
    }
    [[nodiscard]] fs::path log_path() const { return tmp / "home" / ".larkhome" / "server_local.log"; }
    [[nodiscard]] std::string url(std::uint16_t port) const {
        return "http://127.0.0.1:" + std::to_string(port);
    }
};

}  // namespace

TEST(LocalServerUrl, LoopbackAddressesAndPorts) {
    using R = std::optional<std::pair<std::string, std::uint16_t>>;
    const std::pair<const char*, R> cases[] = {
        {"http://[::1]:8099", R{{"::1", 8099}}},
        {"https://127.0.0.1", R{{"127.0.0.1", 443}}},
        {"ws://localhost", R{{"localhost", 80}}},
        {"  WSS://LocalHost/path  ", R{{"localhost", 443}}},
        {"ftp://127.0.0.1", R{{"127.0.0.1", 21}}},
        {"http://127.0.0.1:80/", R{{"127.0.0.1", 80}}},
        {"http://localhost:8099/api/v1", R{{"localhost", 8099}}},
        {"custom://localhost:7000", R{{"localhost", 7000}}},
        {"custom://localhost", std::nullopt},
        {"https://relay.example.com", std::nullopt},
        {"http://127.0.0.2:8099", std::nullopt},
        {"http://10.0.0.1", std::nullopt},
        {"localhost:8099", std::nullopt},
        {"http://localhost:99999", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(local_server::is_local_server_url(text), want) << text;
}

TEST(LocalServerUrl, CandidatesCoverTheBuildFolderLayout) {
    platform::Folders f{std::nullopt, fs::path("/w"), fs::path("/b/desktop/src/ui/larkhome_tovu"), "/t"};
    const auto c = local_server::program_candidates(f);
    ASSERT_EQ(c.size(), 10u);
    EXPECT_EQ(c[0], fs::path("/b/desktop/src/ui/../Resources/larkhome-server"));
    EXPECT_EQ(c[1], fs::path("/b/desktop/src/ui/larkhome-server"));
    EXPECT_EQ(c[2], fs::path("/b/desktop/src/ui/server/larkhome-server"));
    EXPECT_EQ(c[5], fs::path("/b/server/larkhome-server"));  // three folders up
    EXPECT_EQ(c[8], fs::path("/w/server/larkhome-server"));
    EXPECT_EQ(c[9], fs::path("/w/../server/larkhome-server"));
    EXPECT_EQ(local_server::data_dir(f), fs::path("/t/.larkhome"));
    // The executable directly in the source folder's build twin finds it two folders up.
    f.executable = "/b/desktop/src/larkhome_tovu";
    const auto flat = local_server::program_candidates(f);
    EXPECT_EQ(flat[4], fs::path("/b/server/larkhome-server"));
}

TEST_F(LocalServerTest, NotLocalOrAlreadyListening) {
    LocalServerManager m(folders, fast);
    auto r = m.ensure_running("https://relay.example.com");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);

    Listener someone_else;
    r = m.ensure_running("http://localhost:" + std::to_string(someone_else.port));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_FALSE(m.child_pid());
    EXPECT_FALSE(fs::exists(log_path()));
    m.shutdown();  // empty slot: nothing to do
}

TEST_F(LocalServerTest, NoProgramAnywhere) {
    LocalServerManager m(folders, fast);
    auto r = m.ensure_running(url(free_port()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "未找到本地服务端程序 larkhome-server，请先构建服务端或检查安装包完整性");
}

TEST_F(LocalServerTest, StartsTheSiblingBuildServerAndStopsIt) {
    install(server, kListeningServer);
    write_file(log_path(), "earlier run\n");
    const std::uint16_t port = free_port();
    LocalServerManager m(folders, fast);
    auto r = m.ensure_running(url(port));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r);
    const auto pid = m.child_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(local_server::is_port_reachable("127.0.0.1", port));

    // Already answering: nothing new is started.
    r = m.ensure_running(url(port));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(m.child_pid(), pid);

    m.shutdown();
    EXPECT_FALSE(m.child_pid());
    EXPECT_FALSE(alive(*pid));
    EXPECT_FALSE(local_server::is_port_reachable("127.0.0.1", port));
    // Output was appended; the data folder, not the writable build folder, was its working
    // folder; it was asked to stop and had the time to finish.
    const std::string log = read_file(log_path());
    EXPECT_EQ(log.rfind("earlier run\nlistening " + std::to_string(port) + " " +
                            (tmp / "home" / ".larkhome").string() + "\n",
                        0),
              0u)
        << log;
    EXPECT_NE(log.find("to stderr"), std::string::npos);
    EXPECT_NE(log.find("stopped cleanly"), std::string::npos) << log;
    EXPECT_EQ(std::distance(fs::directory_iterator(server.parent_path()), fs::directory_iterator()), 1)
        << "nothing but the program in its folder";
    // After shutdown nothing is started any more.
    EXPECT_FALSE(m.ensure_running(url(free_port())).ok());
}

TEST_F(LocalServerTest, InABundleTooTheChildWorksInTheDataFolder) {
    const fs::path bundle_exe = tmp / "Larkhome.app" / "Contents" / "MacOS" / "larkhome_tovu";
    fs::create_directories(bundle_exe.parent_path());
    install(tmp / "Larkhome.app" / "Contents" / "Resources" / "larkhome-server", kListeningServer);
    platform::Folders in_bundle = folders;
    in_bundle.executable = bundle_exe;
    LocalServerManager m(in_bundle, fast);
    auto r = m.ensure_running(url(free_port()));
    ASSERT_TRUE(r.ok()) << r.error();
    m.shutdown();
    const std::string log = read_file(log_path());
    EXPECT_NE(log.find(" " + (tmp / "home" / ".larkhome").string() + "\n"), std::string::npos) << log;
}

TEST_F(LocalServerTest, AChildThatIgnoresTheStopRequestIsKilledAfterTheGrace) {
    install(server, kStubbornServer);
    LocalServerTimings t = fast;
    t.stop_grace = 300ms;
    LocalServerManager m(folders, t);
    const std::uint16_t port = free_port();
    auto r = m.ensure_running(url(port));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto pid = m.child_pid();
    ASSERT_TRUE(pid);
    m.shutdown();
    EXPECT_FALSE(alive(*pid));  // killed and reaped, not left running
    EXPECT_FALSE(m.child_pid());
}

TEST_F(LocalServerTest, SilentServerTimesOutAndIsReplacedNotLeaked) {
    install(server, kSilentServer);
    LocalServerTimings t{50ms, 20ms, 200ms, 300ms};
    LocalServerManager m(folders, t);
    const std::uint16_t port = free_port();
    auto r = m.ensure_running(url(port));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "已拉起本地服务端，但端口 " + std::to_string(port) + " 在 3 秒内未就绪，请查看 " +
                             log_path().string());
    const auto first = m.child_pid();
    ASSERT_TRUE(first);
    EXPECT_TRUE(alive(*first));  // outlives the failed wait

    r = m.ensure_running(url(port));
    ASSERT_FALSE(r.ok());
    const auto second = m.child_pid();
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(alive(*first));  // stopped and reaped, not left running untracked

    // A child found dead is reaped and the slot cleared before the next start.
    ::kill(*second, SIGKILL);
    for (int i = 0; i < 500 && !is_zombie(*second); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(is_zombie(*second));
    r = m.ensure_running(url(port));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(m.child_pid(), second);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*second)));  // reaped
    m.shutdown();
}

TEST_F(LocalServerTest, ConcurrentCallersStartOneChild) {
    install(server, kListeningServer);
    const std::uint16_t port = free_port();
    LocalServerManager m(folders, fast);
    constexpr int kCallers = 3;
    std::vector<std::thread> callers;
    callers.reserve(kCallers);
    std::atomic<int> ok{0};
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&] {
            auto r = m.ensure_running(url(port));
            if (r.ok() && *r) ++ok;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), kCallers);
    const std::string log = read_file(log_path());
    EXPECT_EQ(log.find("listening"), log.rfind("listening")) << log;  // started once
    m.shutdown();
}

TEST(LocalServerEnvironment, SqliteUnlessTheUserChoseTheDatabase) {
    struct Case {
        const char* use_sqlite;
        const char* pg_dsn;
        bool sqlite_added;
    };
    const Case cases[] = {
        {nullptr, nullptr, true},
        {"", "", true},  // empty is unset
        {nullptr, "host=db.example user=u dbname=d", false},
        {"0", nullptr, false},  // the user's own choice is inherited as it is
        {"1", nullptr, false},
    };
    for (const Case& c : cases) {
        const auto env = local_server::child_environment(8123, [&](const char* name) -> const char* {
            if (std::string_view(name) == "USE_SQLITE") return c.use_sqlite;
            if (std::string_view(name) == "PG_DSN") return c.pg_dsn;
            return nullptr;
        });
        using V = std::vector<std::pair<std::string, std::string>>;
        V want = {{"PORT", "8123"}, {"LARKHOME_PARENT_PID", std::to_string(::getpid())}};
        if (c.sqlite_added) want.emplace_back("USE_SQLITE", "1");
        EXPECT_EQ(env, want) << (c.use_sqlite ? c.use_sqlite : "-") << " " << (c.pg_dsn ? c.pg_dsn : "-");
    }
}

// The start is made from whatever thread asks, and such a thread may end long before the
// program: the child, asking to end with its parent, must not end with that thread.
TEST_F(LocalServerTest, TheChildOutlivesTheThreadThatStartedItAndKnowsItsParent) {
    install(server, kParentWatchingServer);
    const std::uint16_t port = free_port();
    LocalServerManager m(folders, fast);
    pid_t starter = 0;
    std::thread([&] {
        starter = static_cast<pid_t>(::gettid());
        auto r = m.ensure_running(url(port));
        ASSERT_TRUE(r.ok()) << r.error();
    }).join();
    // Gone from the process's task list: whatever its end sends has been sent.
    const fs::path task = "/proc/self/task/" + std::to_string(starter);
    ASSERT_TRUE(larkhome::testing::eventually([&] { return !fs::exists(task); }, 10s));
    m.shutdown();
    const std::string log = read_file(log_path());
    const std::string pid = std::to_string(::getpid());
    EXPECT_NE(log.find("told " + pid + " has " + pid + " sqlite "), std::string::npos) << log;
    EXPECT_NE(log.find("stopped cleanly"), std::string::npos) << log;
    EXPECT_EQ(log.find("parent gone"), std::string::npos) << log;
}
