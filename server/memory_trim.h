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
    std::size_t resident = 0;     // the process's resident bytes
};

class TrimWatch {
public:
    static constexpr std::uint64_t kBurstBytes = 16u << 20;  // through the budgets
    static constexpr std::size_t kGrowthBytes = 32u << 20;   // resident, since the last trim
    static constexpr std::size_t kBusyConnections = 8;       // a load worth trimming after

    // True when a trim is due: the budgets hold nothing now, and since the
    // last trim at least kBurstBytes went through them, or the process grew
    // by kGrowthBytes, or the open connections fell to half of their most
    // (which was at least kBusyConnections).
    bool Due(const RelayActivity& now);
    // After the trim: the resident size it left.
    void Trimmed(std::size_t resident) { resident_at_trim_ = resident; }

private:
    bool started_ = false;
    std::uint64_t released_at_trim_ = 0;
    std::size_t resident_at_trim_ = 0;
    std::size_t most_connections_ = 0;
};

// The relay's I/O threads: one per core.
unsigned RelayIoThreads();

// The relay's settings of glibc's allocator (one heap per I/O thread). Call
// once from main before any thread starts; benches of the relay's parts call
// it too, so they see the memory the relay sees.
void TuneRelayAllocator();

// The process's resident size in bytes (0 when unknown). Reads /proc; never throws.
std::size_t ResidentBytes();

}  // namespace larkhome::server
