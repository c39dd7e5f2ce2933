#include "memory_trim.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace larkhome::server {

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
