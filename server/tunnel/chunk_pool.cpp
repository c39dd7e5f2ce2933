#include "tunnel/chunk_pool.h"

#include <utility>

namespace larkhome::server::tunnel {

std::string ChunkPool::Take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {};
    std::string buffer = std::move(kept_.back());
    kept_.pop_back();
    return buffer;
}

void ChunkPool::Give(std::string buffer) {
    // A small buffer (a stream's last bytes, a moved-from string) is not worth keeping.
    if (buffer.capacity() < largest_ / 4 || buffer.capacity() > largest_) return;
    std::string dropped;  // freed outside the lock
    std::lock_guard lock(mutex_);
    if (kept_.size() >= keep_) {
        dropped = std::move(buffer);
        return;
    }
    if (kept_.capacity() < keep_) kept_.reserve(keep_);
    kept_.push_back(std::move(buffer));
}

std::size_t ChunkPool::kept() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

}  // namespace larkhome::server::tunnel
