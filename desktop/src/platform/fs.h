#pragma once
// File descriptors and the few file operations the core needs beyond std::filesystem.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace larkhome::platform {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Creates a new file for writing only; fails (EEXIST) when anything of that name exists,
// links included. The descriptor is close-on-exec. `mode` is applied before the umask.
UniqueFd create_exclusive(const std::filesystem::path& path, std::error_code& ec, mode_t mode = 0666);

// Opens (creating when missing, never truncating) a file for appending; close-on-exec.
UniqueFd open_append(const std::filesystem::path& path, std::error_code& ec, mode_t mode = 0644);

// Duplicates a descriptor as a new close-on-exec descriptor.
UniqueFd duplicate(int fd, std::error_code& ec);

// Writes all bytes, retrying short writes and EINTR.
bool write_all(int fd, std::string_view data, std::error_code& ec);

// Reads a regular file through an open descriptor, whole. Refuses (nullopt, ec set) anything
// that is not a regular file and anything larger than `limit` bytes (EFBIG).
std::optional<std::string> read_regular_fd(int fd, std::size_t limit, std::error_code& ec);

// Opens `path` read-only without ever blocking on a FIFO or device, checks that it is a
// regular file of at most `limit` bytes and reads it whole. Links are followed.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                             std::error_code& ec);

// The system's text for an error code, e.g. "No such file or directory (os error 2)".
std::string error_text(const std::error_code& ec);
std::string errno_text(int err);

}  // namespace larkhome::platform

namespace larkhome::platform {

// Creates `path` and any missing parents, each new folder with `mode` (before the umask).
// An existing folder is fine; anything else of that name is an error.
bool create_dirs(const std::filesystem::path& path, mode_t mode, std::error_code& ec);

// `path` with symbolic links at its last step followed (relative ones included); the path
// itself when it is no link or a link cannot be read.
std::filesystem::path follow_links(const std::filesystem::path& path);

// Replaces the content of `target` as one step: the bytes go to a new temporary file in the
// target's folder (permission bits `mode`), are flushed to disk, and the temporary file is
// renamed over the target. A symbolic link at the target is followed, so the file it points
// to is replaced and the link stays. A crash leaves either the old or the new content.
bool write_file_atomic(const std::filesystem::path& target, std::string_view content, mode_t mode,
                       std::error_code& ec);

}  // namespace larkhome::platform
