#pragma once
// Start-up settings of glibc's allocator for both programs. A relayed stream frees and
// allocates buffers of about 64-90 KB per chunk; with glibc's defaults the heap top is
// trimmed and touched again on every chunk (page faults) and the mmap threshold drifts.
#include <cstddef>

namespace larkhome {

struct AllocatorTuning {
    // Free memory at the top of a heap beyond this goes back to the system.
    std::size_t trim_threshold = 32u << 20;
    // Blocks of this size and more get their own mapping, returned to the system on free.
    std::size_t mmap_threshold = 2u << 20;
    // Most heaps (arenas) the threads share; 0 keeps glibc's default (8 per core).
    int arena_max = 4;
};

// Applies `tuning` to glibc's malloc. Call once from main before any thread starts; a no-op
// on other C libraries. Returns false when glibc refused one of the settings (the others
// still apply). Never throws.
bool tune_allocator(const AllocatorTuning& tuning = {});

// Gives the heaps' free memory back to the system, also what lies below blocks still in use
// (which the trim threshold never reaches). A no-op on other C libraries. It walks every free
// block: call it when a burst of work has ended, not per allocation.
void release_free_memory();

}  // namespace larkhome
