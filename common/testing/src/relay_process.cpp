/*
 * Runs the relay as a child process, with a built environment and its output sent to files in the
 * work folder. The constructor spawns it, and waiting for readiness polls until this very process
 * owns the listening port, respawning on another port if the picked one was lost. `pid_` is the
 * shared state: it is positive while there is a child to signal or reap and -1 after that, and the
 * methods that reap all reset it. The output files are read back to recognise a lost port and to
 * find sanitizer reports.
 */
#include "larkhome/testing/relay_process.h"

#include "larkhome/testing/files.h"
#include "larkhome/testing/net.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace larkhome::testing {
namespace {

// Needs at least one character before the suffix, as in ASAN_OPTIONS, which has 12.
bool passed_through(const std::string& name) {
    return name == "PATH" || name == "HOME" ||
           (name.size() > 11 && name.compare(name.size() - 11, 11, "SAN_OPTIONS") == 0);
}

bool has(const std::vector<std::pair<std::string, std::string>>& env, const std::string& name) {
    for (const auto& [k, v] : env)
        if (k == name) return true;
    return false;
}

// Whether `pid` holds the socket listening on `port` (IPv4 or IPv6), as /proc tells; true
// where /proc does not tell.
bool listens_on(pid_t pid, std::uint16_t port) {
    std::set<std::string> sockets;
    bool readable = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        if (!std::getline(in, line)) continue;  // the heading
        readable = true;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            // The port is the hexadecimal part after the last colon: 0100007F:1F90 means port
            // 8080. The inode in the same row links it to a descriptor of the process.
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
                sockets.insert("socket:[" + inode + "]");
        }
    }
    if (!readable) return true;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor may close between the listing and this read. The error then gives an empty
        // path, which matches no socket, instead of an exception.
        std::error_code gone;
        if (sockets.count(std::filesystem::read_symlink(fd.path(), gone).string())) return true;
    }
    return false;
}

}  // namespace

// `options_` is declared before `picks_port_`, so it is already filled when the second initializer
// reads it; the parameter has been moved from by then.
RelayProcess::RelayProcess(RelayOptions options)
    : options_(std::move(options)), picks_port_(options_.port == 0 && !has(options_.env, "PORT")) {
    port_ = options_.port ? options_.port : free_port();
    Spawn();
}

void RelayProcess::Spawn() {
    // Works on a copy, so a respawn starts again from the caller's variables and gets the new
    // port. The caller's values win over the defaults, and inherited ones are added only for names
    // not yet set.
    auto env = options_.env;
    if (!has(env, "PORT")) env.emplace_back("PORT", std::to_string(port_));
    if (!has(env, "LISTEN_HOST")) env.emplace_back("LISTEN_HOST", "127.0.0.1");
    for (char** e = environ; *e; ++e) {
        const std::string kv(*e);
        const auto eq = kv.find('=');
        if (eq != std::string::npos && passed_through(kv.substr(0, eq)) && !has(env, kv.substr(0, eq)))
            env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    std::vector<std::string> env_strings;
    env_strings.reserve(env.size());
    for (const auto& [k, v] : env) env_strings.push_back(fmt::format("{}={}", k, v));
    // These pointers lead into `env_strings`, which must be complete before they are taken and
    // must stay unchanged until the spawn returns.
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const RelayOptions& options = options_;
    if (options.log_name.empty()) {
        out_path_ = options.workdir / ("relay-" + std::to_string(port_) + ".out");
        err_path_ = options.workdir / ("relay-" + std::to_string(port_) + ".err");
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
        out_path_ = options.workdir / options.log_name;
        std::error_code ignored;
        const auto size = std::filesystem::file_size(out_path_, ignored);
        // file_size reports -1 when there is no file yet, and the output then starts at 0. Each
        // start measures anew, so a respawn skips the text of the start before it.
        log_start_ = size == static_cast<std::uintmax_t>(-1) ? 0 : size;
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Both streams share one open file, so their output stays in written order. `err_path_`
        // stays empty in this mode, which keeps log() from reading the file twice.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // File actions run in the order added. With the folder change last, a relative workdir in the
    // log paths above is still resolved from the parent's folder.
    posix_spawn_file_actions_addchdir_np(&actions, options.workdir.c_str());
    std::string binary = options.binary;
    char* argv[] = {binary.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and does not report it through errno.
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
    }
}

RelayProcess::~RelayProcess() {
    // The child must have ended before its output is searched, as leak reports are written at
    // exit.
    terminate(std::chrono::seconds(3));
    if (const std::string report = sanitizer_report(); !report.empty()) {
        (void)std::fprintf(stderr, "the relay child (port %u) reported:\n%s\n", static_cast<unsigned>(port_),
                           report.c_str());
        std::abort();
    }
}

// Respawns share the one deadline, and there are at most three, so up to four starts in all. A
// port fixed by the caller is never swapped for another.
bool RelayProcess::wait_ready(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int respawns = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!alive()) {
            // The port picked for it was taken before it listened (another test's relay or
            // a connection's own port): the same start on another one.
            if (!picks_port_ || respawns == 3 || !lost_its_port()) return false;
            ++respawns;
            port_ = free_port();
            Spawn();
            continue;
        }
        // Another process may answer on the port before this one has found it taken.
        if (port_answers(port_) && listens_on(pid_, port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Starts at `log_start_` so that a failure logged by an earlier start in a shared file is not
// taken for this one's. With separate files it stays 0, as they are emptied at each start.
bool RelayProcess::lost_its_port() const {
    const std::string output = log();
    return output.find("服务端启动失败: listen tcp", std::min<std::size_t>(log_start_, output.size())) !=
           std::string::npos;
}

// Checks at least once, even with a limit of 0. The exit status can be had only once: after any
// method has reaped the child, this returns -1.
int RelayProcess::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

int RelayProcess::terminate(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const int status = wait_exit(limit);
    // A positive `pid_` here means that wait_exit ran out of time without reaping. The status
    // returned is then -1.
    if (pid_ > 0) kill();
    return status;
}

// The blocking wait is short because SIGKILL cannot be caught. Clearing `pid_` afterwards matters:
// the system may reuse the number, and a later signal would hit a stranger.
void RelayProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Not a pure query: on finding the child ended it reaps it and drops the exit status. A test that
// wants the status must call wait_exit first.
bool RelayProcess::alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
}

std::string RelayProcess::stdout_text() const { return read_file(out_path_); }
std::string RelayProcess::stderr_text() const {
    return err_path_.empty() ? std::string() : read_file(err_path_);
}
std::string RelayProcess::log() const { return stdout_text() + stderr_text(); }

std::string RelayProcess::sanitizer_report() const { return find_sanitizer_report(log()); }

// The marks are tried in list order, and the first one present decides. In "a\n==7==ERROR:
// AddressSanitizer" the newline is at 1, so the report starts at 2 and keeps its process prefix.
// At most 8000 bytes are returned.
std::string find_sanitizer_report(const std::string& text) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "ERROR: ThreadSanitizer", ": runtime error: "}) {
        const auto at = text.find(mark);
        if (at == std::string::npos) continue;
        const auto start = text.rfind('\n', at);
        return text.substr(start == std::string::npos ? 0 : start + 1, 8000);
    }
    return {};
}

}  // namespace larkhome::testing
