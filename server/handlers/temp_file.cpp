/*
 * Keeps upload bytes in a file that has no name, reached only through one descriptor. Writing and
 * reading share that descriptor's single offset, so Rewind has to come between the last Write and
 * the first Read.
 */
#include "handlers/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace larkhome::server::handlers {

TempFile::TempFile() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    std::string pattern = (ec ? std::string("/tmp") : dir.string()) + "/larkhome-upload-XXXXXX";
    // Fills in the X's in place, which is why the pattern is a mutable string and the unlink below
    // sees the real name.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);  // mkostemp creates with 0600
    if (fd_ < 0) throw std::runtime_error(std::string("创建临时文件失败: ") + std::strerror(errno));
    ::unlink(pattern.c_str());
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
}

void TempFile::Write(const char* data, std::size_t size) {
    while (size > 0) {
        // May take only part: if 60 of 100 bytes go out, the next turn writes the other 40.
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("写入临时文件失败: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        size_ += static_cast<std::uint64_t>(n);
    }
}

void TempFile::Rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0) throw std::runtime_error(std::strerror(errno));
}

std::size_t TempFile::Read(char* out, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, out, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw std::runtime_error(std::strerror(errno));
    }
}

}  // namespace larkhome::server::handlers
