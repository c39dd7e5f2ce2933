/*
 * Turns a queue length, a position and a seed into another position, keeping nothing between
 * calls. A shuffled step hashes the position with the seed, so equal inputs give equal answers;
 * when the hash lands on the current track, the sequential neighbour is taken instead.
 */
#include "audio/play_order.h"

#include <algorithm>
#include <chrono>

namespace larkhome::audio {
namespace {

constexpr std::uint64_t kForwardMul = 1315423911ULL;   // 0x4E67C6A7
constexpr std::uint64_t kBackwardMul = 2654435761ULL;  // 0x9E3779B1

std::size_t plain_prev(std::size_t n, std::size_t c) { return c == 0 ? n - 1 : c - 1; }

}  // namespace

std::size_t current_position(const AudioSnapshot& s) {
    if (s.queue.empty() || !s.current_index) return 0;
    // An index past the end counts as the last track.
    return std::min(*s.current_index, s.queue.size() - 1);
}

std::size_t next_index(std::size_t n, std::size_t c, bool shuffle, std::uint64_t seed) {
    if (n <= 1) return 0;
    if (shuffle) {
        // With n = 5, c = 2 and seed 0, 2630847822 % 5 is 2, the current track, so the result is
        // 3.
        std::uint64_t r = (seed ^ (static_cast<std::uint64_t>(c) * kForwardMul)) % n;
        if (r != c) return static_cast<std::size_t>(r);
    }
    return (c + 1) % n;
}

std::size_t prev_index(std::size_t n, std::size_t c, bool shuffle, std::uint64_t seed) {
    if (n <= 1) return 0;
    if (shuffle) {
        std::uint64_t r = (seed ^ (static_cast<std::uint64_t>(c) * kBackwardMul)) % n;
        if (r != c) return static_cast<std::size_t>(r);
    }
    return plain_prev(n, c);
}

std::size_t auto_advance_index(std::size_t n, std::size_t c, bool repeat_one, bool shuffle,
                               std::uint64_t seed) {
    if (n <= 1) return 0;
    if (repeat_one) return c;
    return next_index(n, c, shuffle, seed);
}

std::uint64_t clock_seed() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns < 0) return 1;
    return static_cast<std::uint64_t>(ns);
}

}  // namespace larkhome::audio
