#include "larkhome/common/allocator.h"

#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace larkhome {

bool tune_allocator(const AllocatorTuning& tuning) {
#if defined(__GLIBC__)
    auto as_int = [](std::size_t v) {
        return v > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
    };
    bool ok = ::mallopt(M_TRIM_THRESHOLD, as_int(tuning.trim_threshold)) == 1;
    // Setting the mmap threshold also stops glibc from raising it on its own after large frees.
    ok = ::mallopt(M_MMAP_THRESHOLD, as_int(tuning.mmap_threshold)) == 1 && ok;
    if (tuning.arena_max > 0) ok = ::mallopt(M_ARENA_MAX, tuning.arena_max) == 1 && ok;
    return ok;
#else
    (void)tuning;
    return true;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace larkhome
