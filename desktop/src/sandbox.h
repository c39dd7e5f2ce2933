#pragma once
// The desktop's path guard: which paths a relayed request may read, and where relayed uploads
// are stored. Shared by the window and the tunnel.
#include "media.h"
#include "settings_files.h"
#include "platform/fs.h"
#include "larkhome/common/result.h"
#include "platform/system.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome {

namespace sandbox {

// Locations never readable from outside, whatever is shared, except the user's own home folder
// where one of them holds it (root's home is "/root"). The first thirteen are the system places
// of the original list; "/run", "/root" and "/boot" are the Linux additions.
inline constexpr std::array<const char*, 16> BLOCKED_SYSTEM_PREFIXES = {
    "/etc",     "/private/etc", "/var",  "/private/var", "/System", "/Library", "/bin",  "/sbin",
    "/usr/bin", "/usr/sbin",    "/proc", "/sys",         "/dev",    "/run",     "/root", "/boot"};

// Entries of the home folder never readable from outside; ".larkhome" holds the settings
// (with the login token) and the local server's log, the rest are the usual secret stores.
inline constexpr std::array<const char*, 17> BLOCKED_HOME_ENTRIES = {".ssh",
                                                                     ".gnupg",
                                                                     ".bash_history",
                                                                     ".zsh_history",
                                                                     ".config",
                                                                     ".larkhome",
                                                                     ".aws",
                                                                     ".netrc",
                                                                     ".docker",
                                                                     ".kube",
                                                                     ".local/share/keyrings",
                                                                     ".password-store",
                                                                     ".mozilla",
                                                                     ".config/google-chrome",
                                                                     ".config/chromium",
                                                                     ".git-credentials",
                                                                     ".pki"};

// Trimmed, canonical when possible, else as written; nothing for a blank text.
std::optional<std::filesystem::path> normalize_root(
    std::string_view folder, const platform::Folders& folders = platform::Folders::system());

// The blocked location (as it is named in refusals) that a canonical path lies inside, if any.
// The home folder and its entries are taken as reported and as resolved.
std::optional<std::string> blocked_entry(const std::filesystem::path& canonical,
                                         const platform::Folders& folders);

// Whether `path` lies inside `base`, component by component (equal counts as inside).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace sandbox

class SandboxManager {
public:
    // A newly created upload file, open for writing.
    struct CreatedFile {
        platform::UniqueFd file;
        std::filesystem::path path;
    };
    // A file opened for reading after the read check.
    struct OpenedFile {
        platform::UniqueFd file;
        std::filesystem::path path;  // canonical
        std::uint64_t size = 0;
    };

    // The root is "Larkhome" in the home folder (in the working folder when the home is unknown).
    static Result<std::shared_ptr<SandboxManager>> init(
        const std::vector<std::string>& shared_folders,
        const platform::Folders& folders = platform::Folders::system());
    static Result<std::shared_ptr<SandboxManager>> init_with_root(
        const std::filesystem::path& root, const std::vector<std::string>& shared_folders,
        const platform::Folders& folders = platform::Folders::system());

    // Replaces the extra shared roots as a whole.
    void update_extra_shared(const std::vector<std::string>& shared_folders);

    // The canonical path when `path` may be read, else the refusal text.
    Result<std::filesystem::path> is_path_allowed(std::string_view path) const;

    // The read check, then an open that follows no link at the last step, a regular-file test
    // and a check of the opened file's real path. Folders, FIFOs and devices are refused,
    // never waited on.
    Result<OpenedFile> open_for_read(std::string_view path) const;
    // The open step alone, for a canonical path that is_path_allowed has just returned (so a
    // caller can tell a refusal from a file that cannot be opened).
    Result<OpenedFile> open_allowed(const std::filesystem::path& canonical) const;

    // Reads a checked regular file of at most `limit` bytes; nullopt when refused or unreadable.
    std::optional<std::string> read_checked_file(const std::string& path, std::size_t limit) const;

    // A lyric side-file reader that applies the read check to every candidate; it refers to
    // this manager and must not outlive it.
    media::LyricFileReader lyric_reader() const;

    // Creates a new upload file in the category's folder under a cleaned name; never opens,
    // truncates or replaces an existing file.
    Result<CreatedFile> safe_create_sandbox_file(std::string_view category, std::string_view file_name) const;

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& audios() const { return audios_; }
    const std::filesystem::path& videos() const { return videos_; }
    const std::filesystem::path& images() const { return images_; }
    const std::filesystem::path& documents() const { return documents_; }
    std::vector<std::filesystem::path> extra_shared() const;

    SandboxManager(const SandboxManager&) = delete;
    SandboxManager& operator=(const SandboxManager&) = delete;

private:
    SandboxManager() = default;
    // Blocked locations and shared roots for a path that is already canonical.
    Result<std::filesystem::path> check_canonical(const std::filesystem::path& canonical,
                                                  std::string_view given) const;

    platform::Folders folders_;
    SettingsFiles settings_files_;
    std::filesystem::path root_;
    std::filesystem::path audios_, videos_, images_, documents_;
    mutable std::shared_mutex extra_mutex_;
    std::vector<std::filesystem::path> extra_shared_;
};

}  // namespace larkhome
