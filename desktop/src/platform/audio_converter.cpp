/*
 * Runs the platform's converter program as a child process under a time limit. The caller finds
 * the program first and passes it in with the source and output paths; the arguments are built
 * here. The child's input and output go to /dev/null, while its error stream comes back through a
 * pipe that is drained before the exit is awaited. One deadline covers both the draining and the
 * waiting.
 */
#include "platform/audio_converter.h"

#include "platform/fs.h"
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace larkhome::platform {
namespace fs = std::filesystem;

namespace {

// Enough of the converter's standard error to explain a failure.
constexpr std::size_t kMaxCapturedStderr = 64 * 1024;

// Directories can pass the X_OK test too, so the regular file check is needed. stat follows links,
// so a link to a program counts.
bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string_view audio_converter_name() {
#ifdef __APPLE__
    return "afconvert";
#else
    return "ffmpeg";
#endif
}

fs::path find_audio_converter() {
#ifdef __APPLE__
    return "/usr/bin/afconvert";
#else
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string_view rest(path);
    for (;;) {
        auto colon = rest.find(':');
        // Without a further colon the substring runs to the end, so the last entry is examined
        // before the loop breaks.
        std::string_view dir = rest.substr(0, colon);
        // Only absolute entries: an empty or relative entry would run a program
        // from whatever the working folder happens to be.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / "ffmpeg";
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
#endif
}

// The program gets these as separate arguments, so spaces and quotes in paths need no escaping.
// For ffmpeg, "0:a:0" picks the first audio stream of the input, and "-y" overwrites an existing
// output file, since no question could be answered with standard input closed off.
std::vector<std::string> audio_converter_args(const fs::path& source, const fs::path& output) {
#ifdef __APPLE__
    return {"-f", "WAVE", "-d", "LEI16@44100", source.string(), output.string()};
#else
    // "file:" keeps a path from being read as an option or another protocol;
    // the input may only read local files.
    return {"-nostdin",
            "-hide_banner",
            "-loglevel",
            "error",
            "-protocol_whitelist",
            "file",
            "-i",
            "file:" + source.string(),
            "-vn",
            "-sn",
            "-dn",
            "-map",
            "0:a:0",
            "-c:a",
            "pcm_s16le",
            "-ar",
            "44100",
            "-f",
            "wav",
            "-y",
            "file:" + output.string()};
#endif
}

ConverterRun run_audio_converter(const fs::path& program, const fs::path& source, const fs::path& output,
                                 std::chrono::milliseconds timeout) {
    ConverterRun run;
    // An empty path is what the lookup returns when it finds nothing; it is reported as a missing
    // file and nothing is started.
    if (program.empty()) {
        run.start_error = errno_text(ENOENT);
        return run;
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        run.start_error = errno_text(errno);
        return run;
    }
    UniqueFd null_fd(devnull);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        run.start_error = errno_text(errno);
        return run;
    }
    UniqueFd err_read(pipe_fds[0]);
    UniqueFd err_write(pipe_fds[1]);

    SpawnOptions opts;
    opts.program = program;
    opts.args = audio_converter_args(source, output);
    opts.stdin_fd = null_fd.get();
    opts.stdout_fd = null_fd.get();
    opts.stderr_fd = err_write.get();
    auto spawned = ChildProcess::spawn(opts);
    // Our copy of the writing end must be closed once the child has its own. Otherwise the pipe
    // would never reach end of file and the loop below would run until the deadline.
    err_write.reset();
    if (!spawned) {
        run.start_error = spawned.error();
        return run;
    }
    ChildProcess child = std::move(spawned).value();

    // A steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto remaining = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        return left.count() < 0 ? std::chrono::milliseconds(0) : left;
    };

    // Drain standard error until the child closes it or time runs out.
    char buf[4096];
    for (;;) {
        auto left = remaining();
        if (left.count() == 0) break;
        pollfd pfd{err_read.get(), POLLIN, 0};
        // One wait lasts at most a second, which also keeps the value within int for a long
        // timeout. The loop then works out the remaining time again.
        int pr = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) continue;
        ssize_t n = ::read(err_read.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit the output is still read but thrown away; if reading stopped, a talkative
        // child would block on a full pipe and never exit.
        if (run.stderr_text.size() < kMaxCapturedStderr)
            run.stderr_text.append(
                buf, static_cast<std::size_t>(std::min<ssize_t>(
                         n, static_cast<ssize_t>(kMaxCapturedStderr - run.stderr_text.size()))));
    }

    // The end of the error stream is not the exit: a child can close it and keep running. It gets
    // only what is left of the same deadline.
    auto waited = child.wait_for(remaining());
    if (!waited) {
        // When waiting itself fails, the reason replaces the captured text and exit_status keeps
        // its initial -1, so the run does not read as a success.
        child.kill_and_reap();
        run.outcome = ConverterRun::Outcome::Finished;
        run.stderr_text = waited.error();
        return run;
    }
    // An empty value means the child is still running at the deadline. Error text captured so far
    // stays in the result.
    if (!waited.value()) {
        child.kill_and_reap();
        run.outcome = ConverterRun::Outcome::TimedOut;
        return run;
    }
    run.outcome = ConverterRun::Outcome::Finished;
    run.exit_status = waited.value()->code;
    return run;
}

}  // namespace larkhome::platform
