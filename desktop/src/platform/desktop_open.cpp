#include "platform/desktop_open.h"

#include "larkhome/common/log.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "larkhome/common/utf8.h"

#include <uriparser/Uri.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace larkhome::platform {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::target("larkhome_tovu::platform"); }

// Helpers get no terminal input and keep their chatter out of our log.
// `err`: where its error stream goes instead.
Result<ChildProcess> start_quietly(const fs::path& program, std::vector<std::string> args, int err = -1) {
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    if (null) options.stdin_fd = options.stdout_fd = options.stderr_fd = null.get();
    if (err >= 0) options.stderr_fd = err;
    return ChildProcess::spawn(options);
}

// What an opener writes is a line or two; a program it starts may go on writing for hours into
// the same stream, of which only this much of the end is kept.
constexpr std::size_t kKeptOutput = 4096;

// Reads what is there without waiting; false at end of stream or on an error.
bool read_available(int fd, std::string& kept, bool keep) {
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (keep) {
                kept.append(buf, static_cast<std::size_t>(n));
                if (kept.size() > kKeptOutput) kept.erase(0, kept.size() - kKeptOutput);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Follows an opener until it exits and tells `on_failed` when it failed. The programs it starts
// inherit its error stream: that stream is drained to its end so that none of them ever blocks
// on it or dies writing to it.
void watch_opener(ChildProcess child, UniqueFd err, const OpenerFailed& on_failed) {
    // Woken by the exit itself where the kernel offers a descriptor for it.
    const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    std::string written;
    bool ended = false, open = true;
    const auto finish = [&](const ExitStatus& status) {
        ended = true;
        if (open) open = read_available(err.get(), written, true);
        if (!status.success()) on_failed(opener_failure_text(written, status));
    };
    while (open) {
        pollfd fds[2] = {{err.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
        const nfds_t count = !ended && exited ? 2 : 1;
        const int timeout_ms = !ended && !exited ? 100 : -1;
        if (::poll(fds, count, timeout_ms) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) open = read_available(err.get(), written, !ended);
        if (ended) continue;
        auto status = child.try_wait();
        if (!status.ok()) return;
        if (*status) finish(**status);
    }
    if (ended) return;
    auto status = child.wait();
    if (status.ok()) finish(*status);
}

}  // namespace

std::string opener_failure_text(const std::string& written, const ExitStatus& status) {
    std::string_view rest = written;
    while (!rest.empty()) {
        const auto end = rest.find_last_not_of(" \t\r\n");
        if (end == std::string_view::npos) break;
        rest = rest.substr(0, end + 1);
        const auto start = rest.find_last_of('\n');
        std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
        const auto first = line.find_first_not_of(" \t\r");
        if (first != std::string_view::npos) return utf8::lossy(line.substr(first));
        rest = start == std::string_view::npos ? std::string_view{} : rest.substr(0, start);
    }
    return status.describe();
}

std::string file_uri(const fs::path& absolute) {
    const std::string& name = absolute.native();
    std::vector<char> buf(name.size() * 3 + 8);
    if (uriUnixFilenameToUriStringA(name.c_str(), buf.data()) != URI_SUCCESS) return "file://" + name;
    return buf.data();
}

Result<void> reveal_in_file_manager(const fs::path& path, const DesktopTools& tools) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    const fs::path folder = absolute.parent_path();

    auto dbus = start_quietly(
        tools.gdbus, {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                      "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                      "['" + file_uri(absolute) + "']", ""});
    if (dbus.ok()) {
        // Wait for the answer off the caller's thread; fall back to the folder when no file
        // manager took the call.
        std::thread([child = std::move(dbus).value(), folder, tools]() mutable {
            auto status = child.wait();
            if (status.ok() && status->success()) return;
            auto fallback = start_quietly(tools.xdg_open, {folder.string()});
            if (!fallback.ok()) logger()->warn("⚠️ 无法打开文件夹 {}: {}", folder.string(), fallback.error());
        }).detach();
        return {};
    }
    auto fallback = start_quietly(tools.xdg_open, {folder.string()});
    if (!fallback.ok()) return Error{fallback.error()};
    return {};
}

OpenOutcome open_with_default_app(const fs::path& path, const DesktopTools& tools, OpenerFailed on_failed) {
    struct Opener {
        const fs::path& program;
        std::vector<std::string> args;
    };
    const Opener openers[] = {{tools.xdg_open, {path.string()}}, {tools.gio, {"open", path.string()}}};
    std::string tried;
    for (const auto& opener : openers) {
        if (!find_executable(opener.program)) {
            tried += (tried.empty() ? "" : ", ") + opener.program.string();
            continue;
        }
        if (!on_failed) {
            auto child = start_quietly(opener.program, opener.args);
            if (!child.ok()) return {OpenOutcome::Status::Failed, child.error()};
            return {};
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return {OpenOutcome::Status::Failed, std::strerror(errno)};
        UniqueFd read_end(ends[0]);
        UniqueFd write_end(ends[1]);
        // The writing end blocks as a terminal would; only this reader must never wait.
        (void)::fcntl(write_end.get(), F_SETFL, 0);
        auto child = start_quietly(opener.program, opener.args, write_end.get());
        if (!child.ok()) return {OpenOutcome::Status::Failed, child.error()};
        write_end.reset();
        std::thread(watch_opener, std::move(child).value(), std::move(read_end), std::move(on_failed))
            .detach();
        return {};
    }
    return {OpenOutcome::Status::NoOpener, tried};
}

}  // namespace larkhome::platform
