/*
 * Wraps POSIX file calls so that descriptors have one owner and failures come back as an error
 * code beside the result. Opening by path goes mostly through one helper that sets close-on-exec
 * and retries interrupted calls. Reads are limited to regular files and a given size. The atomic
 * write resolves links, fills a temporary file next to the real target and renames it into place,
 * so readers see either the old content or the new.
 */
#include "platform/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkhome::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

// Closes the descriptor held so far before taking the new one, so fd must not be the number
// already held here.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

// Close-on-exec is set in the open call itself, so a child started by another thread in between
// cannot inherit the descriptor. On success ec is cleared, so an old error does not linger.
UniqueFd open_with(const std::filesystem::path& path, int flags, mode_t mode, std::error_code& ec) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec.assign(errno, std::system_category());
        return {};
    }
    ec.clear();
    return UniqueFd(fd);
}

}  // namespace

// O_EXCL makes an existing name an error, even when it is a dangling link, so a returned
// descriptor always belongs to a file this call created.
UniqueFd create_exclusive(const std::filesystem::path& path, std::error_code& ec, mode_t mode) {
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL, mode, ec);
}

UniqueFd open_append(const std::filesystem::path& path, std::error_code& ec, mode_t mode) {
    return open_with(path, O_WRONLY | O_CREAT | O_APPEND, mode, ec);
}

UniqueFd duplicate(int fd, std::error_code& ec) {
    // Plain dup would return a copy without close-on-exec, which programs started later would
    // inherit.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        ec.assign(errno, std::system_category());
        return {};
    }
    ec.clear();
    return UniqueFd(copy);
}

// One write may take only part of the data, so the rest is offered again until none is left. After
// a failure the part already written stays in the file.
bool write_all(int fd, std::string_view data, std::error_code& ec) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ec.assign(errno, std::system_category());
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    ec.clear();
    return true;
}

// Checks the open descriptor rather than a path, so the file tested is the file read. Reading
// starts at the descriptor's current offset, and a file of exactly limit bytes is still accepted.
std::optional<std::string> read_regular_fd(int fd, std::size_t limit, std::error_code& ec) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ec.assign(errno, std::system_category());
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        ec.assign(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::system_category());
        return std::nullopt;
    }
    // Refuses a file that is too large before reserving memory for it.
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        ec.assign(EFBIG, std::system_category());
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec.assign(errno, std::system_category());
            return std::nullopt;
        }
        if (n == 0) break;
        // The file may grow while we read it; the limit still holds.
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            ec.assign(EFBIG, std::system_category());
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ec.clear();
    return out;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                             std::error_code& ec) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once; the regular file check
    // then rejects it. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    UniqueFd fd = open_with(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, ec);
    if (!fd) return std::nullopt;
    return read_regular_fd(fd.get(), limit, ec);
}

std::string errno_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string error_text(const std::error_code& ec) {
    // Both categories carry errno values here, so they share one text format with the number
    // added.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return errno_text(ec.value());
    return ec.message();
}

}  // namespace larkhome::platform

namespace larkhome::platform {

// With only "/a" present, "/a/b/c" collects "/a/b/c" and "/a/b", then creates them in reverse so
// that each parent exists first. The umask still applies to mode.
bool create_dirs(const std::filesystem::path& path, mode_t mode, std::error_code& ec) {
    namespace fs = std::filesystem;
    ec.clear();
    if (path.empty()) return true;
    // Walk up to the first existing ancestor, then create downwards.
    std::vector<fs::path> missing;
    fs::path cur = path;
    for (;;) {
        struct stat st {};
        if (::stat(cur.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                ec.assign(ENOTDIR, std::system_category());
                return false;
            }
            break;
        }
        // Only a missing entry justifies going further up; other errors, such as denied access,
        // end the call.
        if (errno != ENOENT) {
            ec.assign(errno, std::system_category());
            return false;
        }
        missing.push_back(cur);
        // A relative path ends at its first component, which has no parent, and is created from
        // the working folder.
        if (!cur.has_parent_path() || cur.parent_path() == cur) break;
        cur = cur.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (it->filename().empty()) continue;  // a trailing "/"
        // Another process may create the same folder between the check and this call, so an
        // existing entry is not an error here. The final stat confirms that the path is a folder.
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
            ec.assign(errno, std::system_category());
            return false;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ec.assign(errno ? errno : ENOTDIR, std::system_category());
        return false;
    }
    return true;
}

std::filesystem::path follow_links(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    fs::path real = path;
    // The bound ends a cycle of links, in which case the result is still a link. A dangling link
    // resolves to its missing target, so a write creates the file there.
    for (int depth = 0; depth < 40; ++depth) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(real, ec))) break;
        const fs::path to = fs::read_symlink(real, ec);
        if (ec) break;
        // A relative target counts from the folder of the link, not from the working folder:
        // "/etc/a" pointing to "b" gives "/etc/b".
        real = to.is_absolute() ? to : real.parent_path() / to;
    }
    return real;
}

bool write_file_atomic(const std::filesystem::path& target, std::string_view content, mode_t mode,
                       std::error_code& ec) {
    namespace fs = std::filesystem;
    // Renaming onto a link would replace the link itself, so the file it points to is the one
    // replaced.
    const fs::path real = follow_links(target);
    const fs::path folder = real.has_parent_path() ? real.parent_path() : fs::path(".");

    static thread_local std::mt19937_64 rng{std::random_device{}()};
    UniqueFd fd;
    fs::path tmp;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        char suffix[32];
        (void)std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
        // The temporary file sits in the target's own folder because rename cannot cross file
        // systems.
        tmp = folder / ("." + real.filename().string() + suffix);
        fd = open_with(tmp, O_WRONLY | O_CREAT | O_EXCL, mode, ec);
        // Only a name collision is worth another random name; a missing folder or denied access
        // would fail again.
        if (!fd && ec != std::errc::file_exists) return false;
    }
    if (!fd) return false;
    // The error arrives by value, so closing and unlinking cannot overwrite the errno being
    // reported.
    auto fail = [&](int err) {
        ec.assign(err, std::system_category());
        fd.reset();
        ::unlink(tmp.c_str());
        return false;
    };
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);  // exact bits, whatever the umask
    if (!write_all(fd.get(), content, ec)) return fail(ec.value());
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    if (::fsync(fd.get()) != 0) return fail(errno);
    fd.reset();
    if (::rename(tmp.c_str(), real.c_str()) != 0) return fail(errno);
    // Make the rename itself durable.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored because the new content is already in place under its final name.
    if (dir) ::fsync(dir.get());
    ec.clear();
    return true;
}

}  // namespace larkhome::platform
