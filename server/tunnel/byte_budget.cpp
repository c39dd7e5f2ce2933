#include "tunnel/byte_budget.h"

#include <algorithm>
#include <utility>

namespace larkhome::server::tunnel {

std::shared_ptr<ByteBudget> ByteBudget::Create(std::size_t capacity) {
    return std::shared_ptr<ByteBudget>(new ByteBudget(capacity));
}

std::size_t ByteBudget::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

bool ByteBudget::TryTake(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (used_ + bytes > capacity_) return false;
    used_ += bytes;
    return true;
}

void ByteBudget::Take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    used_ += bytes;
}

void ByteBudget::Give(std::size_t bytes) {
    std::vector<std::shared_ptr<AsyncQueue<char>>> wake;
    {
        std::lock_guard lock(mutex_);
        used_ -= std::min(bytes, used_);
        ++changes_;
        wake.swap(waiters_);
    }
    released_.fetch_add(bytes, std::memory_order_relaxed);
    for (auto& w : wake) w->try_push('g');
}

std::uint64_t ByteBudget::Mark() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

asio::awaitable<void> ByteBudget::Wait(std::uint64_t mark, Duration limit) {
    auto self = shared_from_this();
    auto wake = AsyncQueue<char>::create(1);
    {
        // Filed under the lock that Give takes: a give after `mark` either
        // shows in the count or finds this waiter.
        std::lock_guard lock(mutex_);
        if (changes_ != mark) co_return;
        waiters_.push_back(wake);
    }
    (void)co_await wake->pop(limit);
    std::lock_guard lock(mutex_);
    std::erase(waiters_, wake);
}

BudgetShare::BudgetShare(std::shared_ptr<ByteBudget> budget, std::shared_ptr<std::atomic<std::size_t>> holder,
                         std::size_t bytes)
    : budget_(std::move(budget)), holder_(std::move(holder)), bytes_(bytes) {
    if (holder_) holder_->fetch_add(bytes_);
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
        Release();
        budget_ = std::move(other.budget_);
        holder_ = std::move(other.holder_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void BudgetShare::Grow(std::size_t more) {
    if (!budget_) return;
    budget_->Take(more);
    if (holder_) holder_->fetch_add(more);
    bytes_ += more;
}

void BudgetShare::Release() {
    if (bytes_ == 0) return;
    const std::size_t bytes = std::exchange(bytes_, 0);
    if (holder_) holder_->fetch_sub(bytes);
    if (budget_) budget_->Give(bytes);
}

}  // namespace larkhome::server::tunnel
