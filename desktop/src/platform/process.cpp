/*
 * Starts child processes, signals them and collects their exit status. A spawn turns the options
 * into file actions, attributes, an environment and an argument list, and may be handed to one
 * lasting thread that runs queued jobs. The resulting object owns the pid until a successful wait
 * stores the status; from then on the stored status answers, because the system may give the pid
 * to another process. An object dropped before that passes the pid to a detached thread that only
 * reaps.
 */
#include "platform/process.h"

#include "platform/fs.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace larkhome::platform {

namespace {

// An exit with 3 gives code 3 and signal 0; a death by SIGKILL gives signal 9 and leaves code at
// -1, so success() is false.
ExitStatus from_wait_status(int status) {
    ExitStatus out;
    if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
    return out;
}

// Frees the spawn attribute objects on every way out.
struct SpawnGuard {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // Each flag is set only after its init call succeeded, since destroying an object that was
    // never initialised is undefined.
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnGuard() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

// Runs each job in turn on one thread that is started at the first job and never ends.
class LastingThread {
public:
    static LastingThread& get() {
        // Never destroyed: its thread may still be waiting for work while the process exits.
        static LastingThread* const instance = new LastingThread();
        return *instance;
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    LastingThread() {
        // The members are already constructed when the constructor body runs, so the thread can
        // use the mutex and queue at once.
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                // Runs without the lock, so other threads can post meanwhile. An exception
                // escaping here would end the process; the packaged tasks that spawn() posts keep
                // theirs in the future.
                job();
            }
        }).detach();
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace

std::string ExitStatus::describe() const {
    if (signal != 0) return "signal " + std::to_string(signal);
    return "exit code " + std::to_string(code);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        let_go();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { let_go(); }

void ChildProcess::let_go() noexcept {
    // A child with a stored status is already reaped, and waiting on its old pid could hit an
    // unrelated later child.
    if (pid_ > 0 && !status_) {
        // Reap it whenever it ends; the child keeps running untouched until then.
        const pid_t pid = pid_;
        try {
            std::thread([pid] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            }).detach();
        } catch (...) {
            // No thread to spare: the child stays a zombie after it ends, nothing worse.
        }
    }
    pid_ = -1;
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
    if (options.from_lasting_thread) {
        SpawnOptions here = options;
        // Cleared so that the nested call spawns directly; otherwise the lasting thread would post
        // to itself and wait forever for its own result.
        here.from_lasting_thread = false;
        try {
            // The job keeps the task, and so its result, until it has run.
            auto task = std::make_shared<std::packaged_task<Result<ChildProcess>()>>(
                [here = std::move(here)] { return spawn(here); });
            auto result = task->get_future();
            LastingThread::get().post([task] { (*task)(); });
            // Blocks until the job has run, and rethrows here whatever it threw, so the handler
            // below turns that into an Error as well.
            return result.get();
        } catch (const std::exception& e) {  // no thread to spare
            return Error{e.what()};
        }
    }
    SpawnGuard g;
    // The posix_spawn family returns its error number instead of setting errno, so rc is what gets
    // reported.
    if (int rc = posix_spawn_file_actions_init(&g.actions); rc != 0) return Error{errno_text(rc)};
    g.actions_ok = true;
    if (int rc = posix_spawnattr_init(&g.attr); rc != 0) return Error{errno_text(rc)};
    g.attr_ok = true;

    // Default signal dispositions and an empty signal mask in the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&g.attr, &none);
    posix_spawnattr_setsigdefault(&g.attr, &all);
    // The mask and the default set have no effect unless these flags are set.
    posix_spawnattr_setflags(&g.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const int fds[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] < 0) continue;
        // glibc clears close-on-exec when source and target are the same number.
        if (int rc = posix_spawn_file_actions_adddup2(&g.actions, fds[target], target); rc != 0)
            return Error{errno_text(rc)};
    }
    if (options.working_dir) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&g.actions, options.working_dir->c_str()); rc != 0)
            return Error{errno_text(rc)};
    }
    // File actions run in the order they were added, so this must follow the dup2 calls: closing
    // from 3 up first would close a source such as descriptor 7 before it was copied.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&g.actions, 3); rc != 0)
        return Error{errno_text(rc)};

    // Environment: ours, with each added name replacing an inherited one; the last of
    // repeated additions wins.
    std::map<std::string, std::string> added;
    std::vector<std::string> added_order;
    for (const auto& [k, v] : options.env) {
        // The list keeps the order of first appearance and the map the last value: A=1, B=2, A=3
        // yields A=3, then B=2.
        if (!added.count(k)) added_order.push_back(k);
        added[k] = v;
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos && added.count(entry.substr(0, eq))) continue;
        env_strings.push_back(std::move(entry));
    }
    for (const auto& k : added_order) env_strings.push_back(k + "=" + added[k]);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    // These pointers lead into the strings' own buffers, so env_strings must not change from here
    // until the spawn call; the same holds for arg_strings below.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_strings;
    arg_strings.push_back(options.program.string());
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    argv.reserve(arg_strings.size() + 1);
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const std::string& prog = arg_strings.front();
    const bool search = prog.find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, prog.c_str(), &g.actions, &g.attr, argv.data(), envp.data())
                          : ::posix_spawn(&pid, prog.c_str(), &g.actions, &g.attr, argv.data(), envp.data());
    if (rc != 0) return Error{errno_text(rc)};
    return ChildProcess(pid);
}

std::optional<std::filesystem::path> find_executable(const std::filesystem::path& program) {
    auto runnable = [](const std::filesystem::path& p) {
        struct stat st {};
        // The regular-file test is needed because a folder with search permission also passes
        // access() with X_OK.
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    const std::string& name = program.native();
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (runnable(program)) return program;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        const std::filesystem::path candidate =
            std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
        if (runnable(candidate)) return candidate;
        // Without a further colon this was the last entry. The test must come before the removal,
        // as npos + 1 wraps to 0 and the loop would never end.
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (status_) return std::optional<ExitStatus>(status_);
    if (pid_ <= 0) return Error{"no child process"};
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Error{errno_text(errno)};
    // With WNOHANG, 0 means the child exists but has not ended.
    if (r == 0) return std::optional<ExitStatus>();
    status_ = from_wait_status(status);
    return std::optional<ExitStatus>(status_);
}

Result<ExitStatus> ChildProcess::wait() {
    // A child can be reaped only once; a second waitpid would fail, so repeated calls return the
    // stored status.
    if (status_) return *status_;
    if (pid_ <= 0) return Error{"no child process"};
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Error{errno_text(errno)};
    status_ = from_wait_status(status);
    return *status_;
}

// Polls about every 10 ms and asks before checking the deadline, so a zero timeout still gets one
// look and an exit during the last sleep is noticed. A timeout of 25 ms can therefore return after
// about 30.
Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto r = try_wait();
        if (!r.ok() || r.value()) return r;
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

Result<void> send(pid_t pid, bool reaped, int signal) {
    if (reaped) return {};
    // Must stay ahead of the system call: kill() with 0 signals the whole process group, and with
    // -1 every process we may signal.
    if (pid <= 0) return Error{"no child process"};
    if (::kill(pid, signal) != 0) return Error{errno_text(errno)};
    return {};
}

}  // namespace

Result<void> ChildProcess::kill() { return send(pid_, status_.has_value(), SIGKILL); }

Result<void> ChildProcess::terminate() { return send(pid_, status_.has_value(), SIGTERM); }

// A child that was already reaped counts as ended: terminate() succeeds without sending and
// wait_for() returns the stored status at once. With no child, or when waiting fails, the result
// is false.
bool ChildProcess::stop(std::chrono::milliseconds grace) {
    if (terminate().ok()) {
        auto ended = wait_for(grace);
        if (ended.ok() && ended.value()) return true;
    }
    kill_and_reap();
    return false;
}

void ChildProcess::kill_and_reap() {
    (void)kill();
    (void)wait();
}

}  // namespace larkhome::platform
