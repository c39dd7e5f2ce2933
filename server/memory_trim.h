#pragma once
// When the relay hands its allocator's free memory back to the system: after
// a burst of work (phones' answers, large tunnel messages, many connections)
// has ended, so a quiet relay returns to its idle size. Pure: main samples the
// relay every few seconds and trims when this says so.
#include <cstddef>
#include <cstdint>

namespace larkhome::server {

// One sample of what the relay holds and has held.
struct RelayActivity {
    std::uint64_t released = 0;   // bytes the budgets have given back since start
    std::size_t held = 0;         // bytes the budgets hold now
    std::size_t connections = 0;  // open connections, tunnels included
};

class TrimWatch {
public:
    // Bytes through the budgets, or connections closed, that make a burst.
    static constexpr std::uint64_t kBurstBytes = 16u << 20;
    static constexpr std::size_t kBurstConnections = 256;

    // True when a trim is due: the budgets hold nothing now, and since the
    // last trim (or the start) at least kBurstBytes went through them or the
    // open connections fell by kBurstConnections from their highest.
    bool Due(const RelayActivity& now);

private:
    std::uint64_t released_at_trim_ = 0;
    std::size_t most_connections_ = 0;
};

}  // namespace larkhome::server
