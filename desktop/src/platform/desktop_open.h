#pragma once
// Showing files to the user through the desktop environment: reveal a file in the file manager
// and open a file with its default application. Neither waits for the program it starts.
#include "larkhome/common/result.h"
#include "platform/process.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace larkhome::platform {

// The helper programs used; a name without "/" is searched in $PATH. Tests point them at
// stand-ins.
struct DesktopTools {
    std::filesystem::path gdbus = "gdbus";
    std::filesystem::path xdg_open = "xdg-open";
    std::filesystem::path gio = "gio";  // "gio open", where xdg-open is not installed
};

// What became of a request to open a file with its default application.
struct OpenOutcome {
    enum class Status { Started, NoOpener, Failed };
    Status status = Status::Started;
    // NoOpener: the programs looked for, as "xdg-open, gio"; Failed: why the one found did not
    // start.
    std::string detail;
    [[nodiscard]] bool started() const { return status == Status::Started; }
};

// "file://" URI of an absolute path, percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

// Asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems) to show the file
// selected; when that call fails, opens the file's folder with xdg-open instead. Error only
// when no helper program could be started.
Result<void> reveal_in_file_manager(const std::filesystem::path& path, const DesktopTools& tools = {});

// Told, once and on a thread of its own, that the opener ran but exited with an error (it found
// no program for the file's type, or the program it started failed): the last line the opener
// wrote on its error stream, else how it ended.
using OpenerFailed = std::function<void(std::string message)>;

// Opens the file with the desktop's default application: xdg-open, else "gio open"; NoOpener
// when neither program exists. Started means the opener runs; with `on_failed` its error
// stream is read and its exit watched, without blocking the caller.
OpenOutcome open_with_default_app(const std::filesystem::path& path, const DesktopTools& tools = {},
                                  OpenerFailed on_failed = {});

// The text an opener that ended with `status` leaves for the user: the last line of what it
// wrote (trimmed), else the status.
std::string opener_failure_text(const std::string& written, const ExitStatus& status);

}  // namespace larkhome::platform
