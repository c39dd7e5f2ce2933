#pragma once
// Which track plays next: the pure index rules of next, previous, shuffle and repeat.
#include "audio/audio_engine.h"

#include <cstddef>
#include <cstdint>

namespace larkhome::audio {

// n is the queue length (> 0), c the current position.
std::size_t current_position(const AudioSnapshot& s);
std::size_t next_index(std::size_t n, std::size_t c, bool shuffle, std::uint64_t seed);
std::size_t prev_index(std::size_t n, std::size_t c, bool shuffle, std::uint64_t seed);
std::size_t auto_advance_index(std::size_t n, std::size_t c, bool repeat_one, bool shuffle,
                               std::uint64_t seed);
// Nanoseconds since the Unix epoch (wrapping); 1 for a clock before the epoch.
std::uint64_t clock_seed();

}  // namespace larkhome::audio
