#pragma once
// A private temporary file (mode 0600) that is removed from its folder at
// once: it lives only as long as its descriptor. Holds an upload on its way
// to the desktop. Blocking; failures throw std::runtime_error.
#include <cstddef>
#include <cstdint>

namespace larkhome::server::handlers {

class TempFile {
public:
    TempFile();
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void Write(const char* data, std::size_t size);
    void Rewind();
    // Reads up to size bytes; 0 at the end.
    std::size_t Read(char* out, std::size_t size);
    // Bytes written so far.
    [[nodiscard]] std::uint64_t size() const { return size_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace larkhome::server::handlers
