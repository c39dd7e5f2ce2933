#pragma once
// Memory for the few very large buffers the relay fills at once: a search
// copy's texts, ids and offsets (megabytes per account) and the bytes other
// relay processes leave for them. On a virtual machine a page the process
// has not touched lately costs 10-70 us to fault in, so filling a 100k-row
// copy of fresh memory cost 20-240 ms. So:
// - blocks of 2 MiB and more are whole 2 MiB pages, aligned and marked for
//   transparent huge pages (a fault per 2 MiB instead of one per 4 KiB);
// - blocks from 64 KiB up to that are whole 64 KiB steps;
// - freed blocks are kept, up to kSpareLargeBytes in all, and the next
//   blocks are cut from them: the memory of the copy a change replaced
//   holds the next copy, with no fault at all.
// Smaller blocks come from operator new.
#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace larkhome::server::database {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
inline constexpr std::size_t kLargeStepBytes = std::size_t{64} << 10;
// Freed memory kept for the next blocks: about two copies of 100k rows.
inline constexpr std::size_t kSpareLargeBytes = std::size_t{32} << 20;

// `bytes` of memory (operator new below kLargeStepBytes); throws std::bad_alloc.
void* AllocateLarge(std::size_t bytes);
// The memory AllocateLarge(bytes) takes: up to 2 MiB more than asked for,
// in return for no 4 KiB faults at its end.
constexpr std::size_t LargeBytes(std::size_t bytes) {
    const std::size_t step = bytes < kLargeStepBytes  ? 1
                             : bytes < kHugePageBytes ? kLargeStepBytes
                                                      : kHugePageBytes;
    return (bytes + step - 1) / step * step;
}
// Gives back what AllocateLarge(bytes) returned: kept for the next blocks
// while the spare memory stays within kSpareLargeBytes.
void FreeLarge(void* p, std::size_t bytes) noexcept;
// The freed memory kept now.
std::size_t SpareLargeBytes();
// Hands all of it back to the system.
void ReleaseSpareLarge() noexcept;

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
