/*
 * Checks the platform layer against the real operating system, with no mocks: thread names,
 * folders, file opening, child processes and a TCP probe. File and process tests mostly work in a
 * TempDir of their own, so they share no state with each other. Child processes run either through
 * run_sh, which waits and hands back an exit status, or through ChildProcess directly when the
 * test needs the handle. Since a child cannot report through gtest, its output goes to an appended
 * file that the test reads back, or its status is inspected.
 */
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/system.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace larkhome;
using namespace larkhome::platform;
using larkhome::test::read_file;
using larkhome::test::TempDir;
using larkhome::test::write_file;

namespace {

// Runs /bin/sh -c script with the given options, waits, returns the exit status.
ExitStatus run_sh(const std::string& script, SpawnOptions opts = {}) {
    // Program and arguments are overwritten, so only the other options of the caller count. The
    // options are taken by value, which leaves the caller's copy as it was.
    opts.program = "/bin/sh";
    opts.args = {"-c", script};
    auto child = ChildProcess::spawn(opts);
    EXPECT_TRUE(child.ok()) << child.error();
    // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used in one that returns
    // a value. Without this return a failed spawn would be dereferenced on the next line.
    if (!child.ok()) return {};
    auto st = child->wait();
    EXPECT_TRUE(st.ok()) << st.error();
    return st.ok() ? *st : ExitStatus{};
}

}  // namespace

TEST(PlatformThreadName, CutToFifteenBytes) {
    // This name has 16 bytes, one more than Linux keeps beside the terminating NUL, so the last
    // letter goes. The next one has exactly 15 and stays whole.
    EXPECT_EQ(thread_name_for("lh-tunnel-runner"), "lh-tunnel-runne");
    EXPECT_EQ(thread_name_for("lh-audio-engine"), "lh-audio-engine");
    // Never cut inside a UTF-8 sequence: 14 ASCII bytes then a 3-byte character.
    EXPECT_EQ(thread_name_for("abcdefghijklmn\xE4\xB8\xAD"), "abcdefghijklmn");

    std::string seen;
    // A thread of its own, so the name of the test runner's thread is untouched. The join makes
    // the write to seen visible before it is read.
    std::thread([&] {
        EXPECT_TRUE(set_current_thread_name("lh-tunnel-runner"));
        seen = current_thread_name();
    }).join();
    EXPECT_EQ(seen, "lh-tunnel-runne");
}

TEST(PlatformSystem, FoldersAndClock) {
    auto exe = executable_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
    Folders f = Folders::system();
    ASSERT_TRUE(f.executable_dir());
    EXPECT_EQ(*f.executable_dir(), exe->parent_path());
    EXPECT_FALSE(temp_dir().empty());
    EXPECT_TRUE(host_name().has_value());

    // No home and no executable are given here. Relative paths are joined to the working folder,
    // absolute ones pass unchanged, and a missing executable gives no folder at all, not an empty
    // path.
    Folders injected{std::nullopt, std::filesystem::path("/w"), std::nullopt, "/t"};
    EXPECT_EQ(injected.in_working("a/b"), std::filesystem::path("/w/a/b"));
    EXPECT_EQ(injected.in_working("/abs"), std::filesystem::path("/abs"));
    EXPECT_FALSE(injected.executable_dir());

    const std::string hms = local_time_hms();
    ASSERT_EQ(hms.size(), 8u) << hms;
    // In HH:MM:SS the colons stand at indexes 2 and 5, the only ones below 8 with remainder 2. The
    // cast matters because isdigit is undefined for negative char values.
    for (std::size_t i = 0; i < hms.size(); ++i)
        EXPECT_TRUE(i % 3 == 2 ? hms[i] == ':' : std::isdigit(static_cast<unsigned char>(hms[i]))) << hms;
}

TEST(PlatformFs, ExclusiveCreateAndAppend) {
    TempDir dir;
    std::error_code ec;
    {
        UniqueFd fd = create_exclusive(dir / "a.txt", ec);
        ASSERT_TRUE(fd) << ec.message();
        EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
        ASSERT_TRUE(write_all(fd.get(), "one", ec));
    }
    EXPECT_FALSE(create_exclusive(dir / "a.txt", ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    // A dangling link counts as an existing name and is never followed.
    std::filesystem::create_symlink(dir / "nowhere", dir / "link.txt");
    EXPECT_FALSE(create_exclusive(dir / "link.txt", ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));

    // Each round opens the file anew. Had an open truncated it or started writing at offset 0, the
    // final content would not be "one++".
    for (int i = 0; i < 2; ++i) {
        UniqueFd fd = open_append(dir / "a.txt", ec);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(write_all(fd.get(), "+", ec));
    }
    EXPECT_EQ(read_file(dir / "a.txt"), "one++");
}

TEST(PlatformFs, ReadRegularFileRefusesOthers) {
    TempDir dir;
    write_file(dir / "small", "hello");
    std::error_code ec;
    // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4, as an error and
    // not as a shortened text.
    auto got = read_regular_file(dir / "small", 5, ec);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "hello");
    EXPECT_FALSE(read_regular_file(dir / "small", 4, ec));
    EXPECT_EQ(ec, std::errc::file_too_large);
    EXPECT_FALSE(read_regular_file(dir.path(), 100, ec));
    // A FIFO without a writer would block a plain open; it is refused at once instead.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(read_regular_file(dir / "fifo", 100, ec));
    EXPECT_FALSE(read_regular_file(dir / "missing", 100, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(PlatformProcess, EnvironmentWorkingFolderAndAppendedOutput) {
    TempDir dir;
    std::error_code ec;
    write_file(dir / "out.log", "before\n");
    UniqueFd out = open_append(dir / "out.log", ec);
    ASSERT_TRUE(out);
    // Both descriptors refer to the same open file, so the two streams land in one log in the
    // order written.
    UniqueFd err = duplicate(out.get(), ec);
    ASSERT_TRUE(err);

    SpawnOptions opts;
    // For a name given twice the later entry wins, hence v=42 below. HOME shows that an entry also
    // replaces an inherited variable.
    opts.env = {{"LH_TEST_VALUE", "first"}, {"LH_TEST_VALUE", "42"}, {"HOME", "/nowhere"}};
    opts.working_dir = dir.path();
    opts.stdout_fd = out.get();
    opts.stderr_fd = err.get();
    const ExitStatus st =
        run_sh("echo \"v=$LH_TEST_VALUE home=$HOME cwd=$(pwd)\"; echo to-stderr >&2; exit 3", opts);
    EXPECT_EQ(st.code, 3);
    EXPECT_EQ(read_file(dir / "out.log"),
              "before\nv=42 home=/nowhere cwd=" + dir.path().string() + "\nto-stderr\n");
}

TEST(PlatformProcess, ChildSeesNoInheritedDescriptors) {
    TempDir dir;
    // A descriptor without close-on-exec must still not reach the child.
    const int leaky = ::open((dir / "leak").c_str(), O_WRONLY | O_CREAT, 0600);
    // Numbers 0 to 2 are the standard streams, which the count below skips, so a leak there would
    // go unnoticed.
    ASSERT_GE(leaky, 3);
    std::error_code ec;
    UniqueFd out = open_append(dir / "fds", ec);
    SpawnOptions opts;
    opts.stdout_fd = out.get();
    run_sh("ls /proc/self/fd", opts);
    ::close(leaky);
    // ls itself opens one descriptor for the listing; nothing else from 3 up may be there.
    std::string listing = read_file(dir / "fds");
    // Counts descriptors beyond the standard streams. A listing of 0, 1, 2, 3 gives 1, which is
    // ls's own; with the leaked one present it would give 2.
    int high = 0;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && std::stoi(line) >= 3) ++high;
    EXPECT_LE(high, 1) << listing;
}

TEST(PlatformProcess, SpawnFailuresAndPathSearch) {
    SpawnOptions missing;
    missing.program = "/nonexistent/program";
    // A program that cannot be started is reported by spawn itself, with the system's error text,
    // and not later as an exit status.
    auto r = ChildProcess::spawn(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();

    SpawnOptions bad_dir;
    bad_dir.program = "/bin/true";
    bad_dir.working_dir = "/nonexistent/dir";
    EXPECT_FALSE(ChildProcess::spawn(bad_dir).ok());

    SpawnOptions searched;
    searched.program = "true";  // found through PATH
    auto child = ChildProcess::spawn(searched);
    ASSERT_TRUE(child.ok()) << child.error();
    auto st = child->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->success());
}

TEST(PlatformProcess, FindExecutable) {
    EXPECT_EQ(find_executable("/bin/sh"), std::filesystem::path("/bin/sh"));
    ASSERT_TRUE(find_executable("sh"));  // through PATH
    EXPECT_EQ(find_executable("sh")->filename(), "sh");
    EXPECT_FALSE(find_executable("/nonexistent/sh"));
    EXPECT_FALSE(find_executable("larkhome-no-such-program"));
    TempDir dir;
    write_file(dir / "data", "not a program");
    ::chmod((dir / "data").c_str(), 0644);
    EXPECT_FALSE(find_executable(dir / "data"));  // there, but not runnable
    EXPECT_FALSE(find_executable("/bin"));        // a folder
    EXPECT_FALSE(find_executable(""));
}

// stop(): SIGTERM first, so the child can finish; SIGKILL only after the grace.
TEST(PlatformProcess, StopAsksFirstAndKillsOnlyAChildThatStays) {
    struct Case {
        const char* script;
        bool ends_by_itself;
        int signal;  // how it ended
    };
    // In the first case exec puts sleep in the shell's place, so SIGTERM ends it directly. In the
    // second the trap turns the signal into a normal exit, so the recorded signal is 0. The third
    // ignores SIGTERM and has to be killed.
    const Case cases[] = {
        {"touch ready; exec sleep 30", true, SIGTERM},
        {"trap 'exit 3' TERM; touch ready; while :; do sleep 0.05; done", true, 0},
        {"trap '' TERM; touch ready; while :; do sleep 0.05; done", false, SIGKILL},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SpawnOptions opts;
        opts.program = "/bin/sh";
        opts.args = {"-c", c.script};
        // The scripts touch "ready" by relative name, so it appears in this case's fresh folder
        // and no earlier marker can be mistaken for it.
        opts.working_dir = dir.path();
        auto child = ChildProcess::spawn(opts);
        ASSERT_TRUE(child.ok());
        // The shell has set its trap.
        for (int i = 0; i < 3000 && !std::filesystem::exists(dir / "ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(child->stop(std::chrono::milliseconds(1500)), c.ends_by_itself) << c.script;
        // The exit status can still be asked for after stop has returned, which is how the test
        // learns which signal ended the child.
        auto done = child->try_wait();
        ASSERT_TRUE(done.ok() && done.value().has_value()) << c.script;
        EXPECT_EQ(done.value()->signal, c.signal) << c.script;
    }
}

TEST(PlatformProcess, TryWaitKillAndDroppedHandle) {
    SpawnOptions opts;
    opts.program = "/bin/sleep";
    opts.args = {"30"};
    auto child = ChildProcess::spawn(opts);
    ASSERT_TRUE(child.ok());
    // The answer has two layers: ok() says the query worked, and an empty value inside says the
    // child is still running.
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running.value().has_value());
    const pid_t pid = child->pid();

    child->kill_and_reap();
    auto done = child->try_wait();
    ASSERT_TRUE(done.ok());
    ASSERT_TRUE(done.value().has_value());
    EXPECT_EQ(done.value()->signal, SIGKILL);
    // Signal 0 sends nothing and only tests whether the pid exists. It still succeeds for a
    // zombie, so a failure here shows the child was reaped and not merely killed.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid is gone

    // Dropping a handle leaves the child running.
    pid_t dropped_pid;
    {
        auto other = ChildProcess::spawn(opts);
        ASSERT_TRUE(other.ok());
        dropped_pid = other->pid();
    }
    EXPECT_EQ(::kill(dropped_pid, 0), 0);
    ::kill(dropped_pid, SIGKILL);
    // The background reaper collects it.
    for (int i = 0; i < 500 && ::kill(dropped_pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above gives the reaper about five seconds, 500 rounds of 10 ms, and ends early once
    // the pid is gone.
    EXPECT_NE(::kill(dropped_pid, 0), 0);
}

TEST(PlatformNet, TcpProbe) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one, and getsockname reads it back below.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const auto port = ntohs(addr.sin_port);

    // Nobody calls accept: the kernel completes the connection from the listen backlog, and that
    // is enough for the probe.
    EXPECT_TRUE(tcp_probe("127.0.0.1", port, std::chrono::milliseconds(250)));
    listener.reset();
    EXPECT_FALSE(tcp_probe("127.0.0.1", port, std::chrono::milliseconds(250)));
    EXPECT_FALSE(tcp_probe("localhost", port, std::chrono::milliseconds(250)));  // not a literal
}
