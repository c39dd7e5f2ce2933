#pragma once
// Buffers of decoded stream chunks, going from the tunnels' read loops to the
// requests that write them to phones and back. A chunk decoded into a buffer
// that held one before lands in memory already mapped and needs no zero-fill:
// a fresh 64 KiB string per chunk cost a page fault per page and a memset.
// Free of Beast; any thread.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace larkhome::server::tunnel {

class ChunkPool {
public:
    // `keep`: buffers held at most; a buffer larger than `largest` is never kept.
    ChunkPool(std::size_t keep, std::size_t largest) : keep_(keep), largest_(largest) {}
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // A kept buffer (its content of no meaning), or an empty string when none is kept.
    std::string Take();
    // Keeps `buffer` when there is room and it is of a chunk's size (a quarter of `largest` to
    // `largest`); frees it otherwise.
    void Give(std::string buffer);
    std::size_t kept() const;

private:
    const std::size_t keep_;
    const std::size_t largest_;
    mutable std::mutex mutex_;
    std::vector<std::string> kept_;
};

}  // namespace larkhome::server::tunnel
