#pragma once
// Showing files to the user through the desktop environment: reveal a file in the file manager
// and open a file with its default application. Neither waits for the program it starts.
#include "larkhome/common/result.h"

#include <filesystem>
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

// Opens the file with the desktop's default application: xdg-open, else "gio open"; NoOpener
// when neither program exists.
OpenOutcome open_with_default_app(const std::filesystem::path& path, const DesktopTools& tools = {});

}  // namespace larkhome::platform
