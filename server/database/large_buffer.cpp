#include "database/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace larkhome::server::database {

void* AllocateLarge(std::size_t bytes) {
    if (bytes < kHugePageBytes) return ::operator new(bytes);
    const std::size_t length = LargeBytes(bytes);
    if (length < bytes || length > static_cast<std::size_t>(-1) - kHugePageBytes) throw std::bad_alloc();
    // Mapped with room to spare, then cut to a 2 MiB boundary: the kernel
    // backs only whole aligned 2 MiB ranges with a huge page.
    void* const mapped =
        ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t end = start + length + kHugePageBytes;
    if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    // Only a hint: without huge pages (or where the system refuses them) the
    // memory is ordinary pages, as from the allocator.
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void FreeLarge(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kHugePageBytes) {
        ::operator delete(p);
        return;
    }
    ::munmap(p, LargeBytes(bytes));
}

}  // namespace larkhome::server::database
