#include "memory_trim.h"

#include "larkhome/common/allocator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace larkhome::server {

unsigned RelayIoThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

void TuneRelayAllocator() {
    // glibc gives each busy thread its own heap and seldom hands freed memory
    // back; with ~25 threads a burst of large replies left hundreds of MiB
    // resident. One heap per I/O thread: fewer heaps made the threads queue on
    // the allocator's lock (two heaps cost a guarded route 40% of its rate).
    // A buffer past the size of a stream chunk (a large tunnel message, a
    // catalogue page) gets a mapping of its own and goes back to the system
    // when freed: a heap other than the first keeps its free top (below the
    // trim threshold) even through malloc_trim, so 750 tunnels' partial
    // messages of 1 MB left 50-70 MiB resident after they had gone.
    AllocatorTuning allocator;
    allocator.mmap_threshold = 128u << 10;
    allocator.arena_max = static_cast<int>(RelayIoThreads());
    tune_allocator(allocator);
}

bool TrimWatch::Due(const RelayActivity& now) {
    if (!started_) {
        started_ = true;
        resident_at_trim_ = now.resident;
    }
    most_connections_ = std::max(most_connections_, now.connections);
    if (now.held > 0) return false;  // still busy: the burst has not ended
    const bool bytes = now.released >= released_at_trim_ + kBurstBytes;
    const bool grew = now.resident >= resident_at_trim_ + kGrowthBytes;
    const bool emptied = most_connections_ >= kBusyConnections && now.connections * 2 <= most_connections_;
    if (!bytes && !grew && !emptied) return false;
    released_at_trim_ = now.released;
    most_connections_ = now.connections;
    resident_at_trim_ = now.resident;
    return true;
}

std::size_t ResidentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(f, "%lu %lu", &size, &resident);
    (void)std::fclose(f);  // read only: nothing is lost when closing fails
    if (read != 2) return 0;
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace larkhome::server
