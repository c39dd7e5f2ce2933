#pragma once
// A count of bytes the relay may hold at once, shared by every tunnel and
// request, that coroutines wait on when it is spent. Two live in the broker:
// the desktops' answers held for phones, and large tunnel messages being read.
#include "larkhome/common/async_queue.h"
#include "larkhome/common/asio.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace larkhome::server::tunnel {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
public:
    using Duration = std::chrono::steady_clock::duration;

    static std::shared_ptr<ByteBudget> Create(std::size_t capacity);
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    std::size_t capacity() const { return capacity_; }
    // Bytes taken and not yet given back (may pass the capacity after Take).
    std::size_t used() const;
    // Bytes given back since the budget was made (only ever grows).
    std::uint64_t released() const { return released_.load(std::memory_order_relaxed); }

    // Any thread, never waits: takes `bytes` when they fit under the capacity.
    bool TryTake(std::size_t bytes);
    // Any thread: takes `bytes` whether they fit or not (a share the caller is owed).
    void Take(std::size_t bytes);
    // Any thread: gives bytes back and wakes every waiter.
    void Give(std::size_t bytes);

    // A mark of the budget's state; Wait returns at once when it has changed since.
    std::uint64_t Mark() const;
    // Waits until bytes are given back after `mark` was read, or `limit` passes.
    // The caller tests its own condition again afterwards. Never throws.
    asio::awaitable<void> Wait(std::uint64_t mark, Duration limit);

private:
    explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::uint64_t changes_ = 0;  // bumped by every Give
    std::atomic<std::uint64_t> released_{0};
    // One wake-up queue per waiting coroutine.
    std::vector<std::shared_ptr<AsyncQueue<char>>> waiters_;
};

// Bytes taken from a budget for one holder (a relayed request, a message),
// given back when the share goes. The holder's own count, when there is one,
// tells how much it holds.
class BudgetShare {
public:
    BudgetShare() = default;
    // Owns `bytes` the caller has taken from `budget` already.
    BudgetShare(std::shared_ptr<ByteBudget> budget, std::shared_ptr<std::atomic<std::size_t>> holder,
                std::size_t bytes);
    ~BudgetShare() { Release(); }
    BudgetShare(BudgetShare&& other) noexcept { *this = std::move(other); }
    BudgetShare& operator=(BudgetShare&& other) noexcept;
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    [[nodiscard]] std::size_t bytes() const { return bytes_; }
    // Takes `more` bytes from the budget, fitting or not, into this share.
    void Grow(std::size_t more);
    // Gives the bytes back now (also done by the destructor).
    void Release();

private:
    std::shared_ptr<ByteBudget> budget_;
    std::shared_ptr<std::atomic<std::size_t>> holder_;
    std::size_t bytes_ = 0;
};

}  // namespace larkhome::server::tunnel
