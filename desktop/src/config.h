#pragma once
// The desktop settings file desktop_config.json: the record, where the file lives, and its
// strict reader and byte-exact writer.
#include "larkhome/common/result.h"
#include "platform/system.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome {

namespace config {
// Build settings (see desktop/src/core.cmake).
extern const char* const DEFAULT_SERVER_URL;
extern const char* const LEGACY_SERVER_IP;
const std::array<std::string, 4>& legacy_server_urls();

inline constexpr const char* kConfigFileName = "desktop_config.json";
inline constexpr const char* kDataDirName = ".larkhome";
}  // namespace config

struct AppConfig {
    std::string server_url = config::DEFAULT_SERVER_URL;
    std::string token;
    std::uint64_t user_id = 0;
    std::string account_uid;
    std::string username;
    std::string nickname;
    std::string device_id;
    std::string device_name;
    std::vector<std::string> shared_folders;
    bool auto_start = false;
    bool keep_in_background = true;
    bool onboarding_done = false;
    std::string language = "en";

    // The record with every default.
    static AppConfig defaults() { return AppConfig{}; }
    bool operator==(const AppConfig&) const = default;
};

namespace config {

// Every place the settings file is looked for, in order: beside the executable, in the working
// folder, in the working folder's "Larkhome/desktop", in the home folder's ".larkhome".
std::vector<std::filesystem::path> config_path_candidates(
    const platform::Folders& folders = platform::Folders::system());

// The name of the next free copy of an unreadable settings file: "<path>.bad", then
// "<path>.bad.1", "<path>.bad.2" and so on, so no earlier copy is ever replaced.
std::filesystem::path free_bad_copy_name(const std::filesystem::path& path);

// The settings file to read and write (the first candidate that is a file). Never fails; may
// create the data folder ".larkhome" in the home folder.
std::filesystem::path resolve_config_path(const platform::Folders& folders = platform::Folders::system());

// Reads the settings once, completes and normalises them, and saves them back when anything
// was filled in. Never fails.
AppConfig load(const platform::Folders& folders = platform::Folders::system());

// Writes the whole record to the settings file.
Result<void> save(const AppConfig& config, const platform::Folders& folders = platform::Folders::system());

// The file's exact text for a record.
std::string encode(const AppConfig& config);

// Strict reading of the file's text: missing keys take defaults, unknown keys are ignored,
// anything present with a wrong type (or a repeated key, or trailing content) is an error.
Result<AppConfig> decode(std::string_view text);

}  // namespace config
}  // namespace larkhome
