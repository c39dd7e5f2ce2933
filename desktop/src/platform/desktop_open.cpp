#include "platform/desktop_open.h"

#include "larkhome/common/log.h"
#include "platform/fs.h"
#include "platform/process.h"

#include <uriparser/Uri.h>

#include <fcntl.h>

#include <thread>
#include <vector>

namespace larkhome::platform {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::target("larkhome_tovu::platform"); }

// Helpers get no terminal input and keep their chatter out of our log.
Result<ChildProcess> start_quietly(const fs::path& program, std::vector<std::string> args) {
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    if (null) options.stdin_fd = options.stdout_fd = options.stderr_fd = null.get();
    return ChildProcess::spawn(options);
}

}  // namespace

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

OpenOutcome open_with_default_app(const fs::path& path, const DesktopTools& tools) {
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
        auto child = start_quietly(opener.program, opener.args);
        if (!child.ok()) return {OpenOutcome::Status::Failed, child.error()};
        return {};
    }
    return {OpenOutcome::Status::NoOpener, tried};
}

}  // namespace larkhome::platform
