#include "platform/fs.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkhome::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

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

UniqueFd create_exclusive(const std::filesystem::path& path, std::error_code& ec, mode_t mode) {
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL, mode, ec);
}

UniqueFd open_append(const std::filesystem::path& path, std::error_code& ec, mode_t mode) {
    return open_with(path, O_WRONLY | O_CREAT | O_APPEND, mode, ec);
}

UniqueFd duplicate(int fd, std::error_code& ec) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        ec.assign(errno, std::system_category());
        return {};
    }
    ec.clear();
    return UniqueFd(copy);
}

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
    UniqueFd fd = open_with(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, ec);
    if (!fd) return std::nullopt;
    return read_regular_fd(fd.get(), limit, ec);
}

std::string errno_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return errno_text(ec.value());
    return ec.message();
}

}  // namespace larkhome::platform
