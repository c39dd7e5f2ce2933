#pragma once
// Memory for the few very large buffers the relay fills at once: a search
// copy's texts and ids (megabytes per account) and the bytes other relay
// processes leave for them. Blocks of 2 MiB and more come straight from the
// system in whole 2 MiB pages and ask for transparent huge pages, so
// filling one costs a page fault per 2 MiB instead of one per 4 KiB: on a
// virtual machine a fault costs 15-70 us, which made a 100k-row copy of fresh
// memory cost 50-240 ms to fill. They go back to the system when freed, as
// the allocator's own large blocks do. Smaller blocks come from operator new.
#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace larkhome::server::database {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `bytes` of memory (operator new below kHugePageBytes); throws std::bad_alloc.
// A large block takes whole huge pages: up to 2 MiB more than asked for, which
// LargeBytes counts, in return for no 4 KiB faults at its end.
void* AllocateLarge(std::size_t bytes);
// The memory AllocateLarge(bytes) takes from the system.
constexpr std::size_t LargeBytes(std::size_t bytes) {
    return bytes < kHugePageBytes ? bytes : (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}
// Gives back what AllocateLarge(bytes) returned.
void FreeLarge(void* p, std::size_t bytes) noexcept;

template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() noexcept = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(AllocateLarge(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { FreeLarge(p, n * sizeof(T)); }
    friend bool operator==(const LargeAllocator&, const LargeAllocator&) noexcept { return true; }
};

using LargeText = std::basic_string<char, std::char_traits<char>, LargeAllocator<char>>;
template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace larkhome::server::database
