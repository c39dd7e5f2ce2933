#include "database/large_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace larkhome::server::database {

namespace {

using Address = std::uintptr_t;

constexpr Address AlignUp(Address at, Address to) { return (at + to - 1) & ~(to - 1); }

// The memory FreeLarge kept: address ranges, each as long as it can be
// (neighbours are joined), so a freed copy's buffers make one range again.
class Spare {
public:
    // `length` bytes cut from the kept memory (at a 2 MiB boundary when
    // `aligned`), from the range that fits most closely; 0 when none fits.
    Address Take(std::size_t length, bool aligned) {
        std::lock_guard lock(mu_);
        auto best = ranges_.end();
        Address best_at = 0;
        for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
            const auto [start, size] = *it;
            if (size < length || (best != ranges_.end() && size >= best->second)) continue;
            // A block below 2 MiB from the range's end: its start stays aligned for a larger one.
            const Address at = aligned ? AlignUp(start, kHugePageBytes) : start + size - length;
            if (at + length > start + size) continue;
            best = it;
            best_at = at;
        }
        if (best == ranges_.end()) return 0;
        const Address end = best->first + best->second;
        // The new range first: when it cannot be made, nothing has changed.
        if (best_at + length < end) ranges_.emplace(best_at + length, end - best_at - length);
        if (best_at > best->first) {
            best->second = best_at - best->first;
        } else {
            ranges_.erase(best);
        }
        bytes_ -= length;
        return best_at;
    }

    // Keeps [at, at + length) within the limit of the kept memory: smaller
    // ranges kept make room for it when they must (they are added to
    // `evicted`, for the caller to give back), so a copy's large buffers,
    // freed, hold the next copy's rather than the pieces kept before them.
    // False when it is not kept.
    bool Keep(Address at, std::size_t length, std::vector<std::pair<Address, std::size_t>>& evicted) {
        std::lock_guard lock(mu_);
        if (length > kSpareLargeBytes) return false;
        // May throw: nothing has changed then.
        std::vector<std::pair<std::size_t, Address>> smaller;
        if (bytes_ + length > kSpareLargeBytes) {
            // Not its neighbours: they join it below.
            for (const auto& [start, size] : ranges_)
                if (size < length && start + size != at && start != at + length)
                    smaller.emplace_back(size, start);
            std::sort(smaller.begin(), smaller.end());
            std::size_t freed = 0, count = 0;
            while (bytes_ - freed + length > kSpareLargeBytes && count < smaller.size())
                freed += smaller[count++].first;
            if (bytes_ - freed + length > kSpareLargeBytes) return false;
            smaller.resize(count);
            evicted.reserve(evicted.size() + count);
        }
        const auto next = ranges_.lower_bound(at);
        const bool join_next = next != ranges_.end() && next->first == at + length;
        const auto before = next == ranges_.begin() ? ranges_.end() : std::prev(next);
        if (before != ranges_.end() && before->first + before->second == at) {
            before->second += length + (join_next ? next->second : 0);
            if (join_next) ranges_.erase(next);
        } else {
            // May throw (a map node): nothing has changed then.
            ranges_.emplace_hint(next, at, length + (join_next ? next->second : 0));
            if (join_next) ranges_.erase(next);
        }
        bytes_ += length;
        for (const auto& [size, start] : smaller) {
            ranges_.erase(start);
            bytes_ -= size;
            evicted.emplace_back(start, size);
        }
        return true;
    }
    std::size_t bytes() {
        std::lock_guard lock(mu_);
        return bytes_;
    }

    void Release() noexcept {
        std::map<Address, std::size_t> ranges;
        {
            std::lock_guard lock(mu_);
            ranges.swap(ranges_);
            bytes_ = 0;
        }
        for (const auto& [at, length] : ranges) ::munmap(reinterpret_cast<void*>(at), length);
    }

private:
    std::mutex mu_;
    std::map<Address, std::size_t> ranges_;
    std::size_t bytes_ = 0;
};

// Never destroyed: buffers may be freed by threads that outlive main.
Spare& TheSpare() {
    static auto* const spare = new Spare;  // NOLINT(cppcoreguidelines-owning-memory)
    return *spare;
}

// `length` bytes of fresh memory at a 2 MiB boundary, asked for as huge pages.
Address MapAligned(std::size_t length) {
    if (length > static_cast<std::size_t>(-1) - kHugePageBytes) throw std::bad_alloc();
    // Mapped with room to spare, then cut to a 2 MiB boundary: the kernel
    // backs only whole aligned 2 MiB ranges with a huge page.
    void* const mapped =
        ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<Address>(mapped);
    const Address aligned = AlignUp(start, kHugePageBytes);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const Address end = start + length + kHugePageBytes;
    if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    // Only a hint: without huge pages (or where the system refuses them) the
    // memory is ordinary pages, as from the allocator.
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return aligned;
}

// Kept for the next blocks, or handed back to the system.
void GiveBack(Address at, std::size_t length) noexcept {
    std::vector<std::pair<Address, std::size_t>> evicted;
    bool kept = false;
    try {
        kept = TheSpare().Keep(at, length, evicted);
    } catch (...) {}  // no memory for the record of it: given back instead
    if (!kept) ::munmap(reinterpret_cast<void*>(at), length);
    for (const auto& [start, size] : evicted) ::munmap(reinterpret_cast<void*>(start), size);
}

}  // namespace

void* AllocateLarge(std::size_t bytes) {
    if (bytes < kLargeStepBytes) return ::operator new(bytes);
    const std::size_t length = LargeBytes(bytes);
    if (length < bytes) throw std::bad_alloc();
    const bool whole_pages = length >= kHugePageBytes;
    if (const Address kept = TheSpare().Take(length, whole_pages)) return reinterpret_cast<void*>(kept);
    if (whole_pages) return reinterpret_cast<void*>(MapAligned(length));
    // A smaller block takes the front of a fresh huge page; the rest is kept
    // for the next ones (a copy's offsets and numbers come together).
    const Address at = MapAligned(kHugePageBytes);
    GiveBack(at + length, kHugePageBytes - length);
    return reinterpret_cast<void*>(at);
}

void FreeLarge(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kLargeStepBytes) {
        ::operator delete(p);
        return;
    }
    GiveBack(reinterpret_cast<Address>(p), LargeBytes(bytes));
}

std::size_t SpareLargeBytes() { return TheSpare().bytes(); }

void ReleaseSpareLarge() noexcept { TheSpare().Release(); }

}  // namespace larkhome::server::database
