#pragma once
// Where this process lives: home, temporary, executable and working folders, host name,
// thread names and the local wall clock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace larkhome::platform {

// The current user's home folder: $HOME when set and not empty, else the password database.
std::optional<std::filesystem::path> home_dir();

// The temporary folder: $TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_dir();

// Absolute path of the running executable (/proc/self/exe).
std::optional<std::filesystem::path> executable_path();

// The current working folder.
std::optional<std::filesystem::path> working_dir();

// The host name the system reports for this computer (raw bytes, not checked).
std::optional<std::string> host_name();

// The folders a module looks in. Production code uses Folders::system(); tests hand in their
// own temporary folders instead of changing the process's environment or working folder.
struct Folders {
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> working;
    std::optional<std::filesystem::path> executable;  // the executable file itself
    std::filesystem::path temp;

    static Folders system();

    // The folder holding the executable, when known.
    [[nodiscard]] std::optional<std::filesystem::path> executable_dir() const;
    // `relative` resolved against the working folder (unchanged when that is unknown or
    // `relative` is absolute).
    [[nodiscard]] std::filesystem::path in_working(const std::filesystem::path& relative) const;
};

// Linux keeps at most 15 bytes of a thread name; longer names are cut there
// ("lh-tunnel-runner" becomes "lh-tunnel-runne"), never at a UTF-8 continuation byte.
inline constexpr std::size_t kMaxThreadNameBytes = 15;
std::string thread_name_for(std::string_view name);
bool set_current_thread_name(std::string_view name);
std::string current_thread_name();

// Local wall-clock time as "HH:MM:SS".
std::string local_time_hms();

// The default device name when the host name is unusable.
inline constexpr const char* kDefaultDeviceName = "My Linux PC";

}  // namespace larkhome::platform
