#include "memory_trim.h"

#include <algorithm>

namespace larkhome::server {

bool TrimWatch::Due(const RelayActivity& now) {
    most_connections_ = std::max(most_connections_, now.connections);
    if (now.held > 0) return false;  // still busy: the burst has not ended
    const bool bytes = now.released >= released_at_trim_ + kBurstBytes;
    const bool closed = now.connections + kBurstConnections <= most_connections_;
    if (!bytes && !closed) return false;
    released_at_trim_ = now.released;
    most_connections_ = now.connections;
    return true;
}

}  // namespace larkhome::server
