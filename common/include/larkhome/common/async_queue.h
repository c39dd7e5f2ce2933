#pragma once
// A first-in-first-out queue between coroutines (or threads) that may run on
// different executors: any number of producers, one consumer at a time.
// Boost.Asio 1.74 has no channels; this is the one queue both programs use.
#include "larkhome/common/asio.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace larkhome {

enum class QueueStatus { Ok, Timeout, Closed };

template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
public:
    using Duration = std::chrono::steady_clock::duration;
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

    static std::shared_ptr<AsyncQueue> create(std::size_t capacity = kUnbounded) {
        return std::shared_ptr<AsyncQueue>(new AsyncQueue(capacity));
    }

    // Adds an item when there is room; false when full or closed. Never waits.
    bool try_push(T item) {
        std::function<void(bool)> wake;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
            wake = std::exchange(pop_waiter_, nullptr);
        }
        if (wake) wake(true);
        return true;
    }

    // Waits up to `timeout` for room. Ok when added, Timeout when the queue stayed
    // full, Closed when the queue is (or becomes) closed.
    asio::awaitable<QueueStatus> push_for(T item, Duration timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (closed_) co_return QueueStatus::Closed;
            }
            if (try_push(std::move(item))) co_return QueueStatus::Ok;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) co_return QueueStatus::Timeout;
            co_await wait_for(Side::Push, deadline - now);
        }
    }

    // Takes the next item without waiting.
    std::optional<T> try_pop() {
        std::function<void(bool)> wake;
        std::optional<T> item;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) return std::nullopt;
            item.emplace(std::move(items_.front()));
            items_.pop_front();
            wake = std::exchange(push_waiter_, nullptr);
        }
        if (wake) wake(true);
        return item;
    }

    // Waits for the next item. nullopt once the queue is closed and drained.
    asio::awaitable<std::optional<T>> pop() {
        T item;
        const QueueStatus status = co_await pop_for(item, Duration::max());
        if (status == QueueStatus::Ok) co_return std::optional<T>(std::move(item));
        co_return std::nullopt;
    }

    // Waits up to `timeout` for the next item; items queued before close() are still delivered.
    asio::awaitable<QueueStatus> pop_for(T& out, Duration timeout) {
        const auto deadline = timeout == Duration::max() ? std::chrono::steady_clock::time_point::max()
                                                         : std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto item = try_pop()) {
                out = std::move(*item);
                co_return QueueStatus::Ok;
            }
            {
                std::lock_guard lock(mutex_);
                if (closed_ && items_.empty()) co_return QueueStatus::Closed;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) co_return QueueStatus::Timeout;
            co_await wait_for(Side::Pop, deadline - now);
        }
    }

    // Wakes every waiter; later pushes fail, pops drain what is left.
    void close() {
        std::function<void(bool)> a, b;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            a = std::exchange(pop_waiter_, nullptr);
            b = std::exchange(push_waiter_, nullptr);
        }
        if (a) a(true);
        if (b) b(true);
    }

    // Drops every queued item (used when a session ends).
    void clear() {
        std::function<void(bool)> wake;
        {
            std::lock_guard lock(mutex_);
            items_.clear();
            wake = std::exchange(push_waiter_, nullptr);
        }
        if (wake) wake(true);
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    std::size_t capacity() const { return capacity_; }

private:
    explicit AsyncQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    enum class Side { Pop, Push };

    std::function<void(bool)>& slot(Side side) { return side == Side::Pop ? pop_waiter_ : push_waiter_; }

    // Called with the lock held.
    bool ready(Side side) const {
        return closed_ || (side == Side::Pop ? !items_.empty() : items_.size() < capacity_);
    }

    // Suspends until the side's waiter is woken or `timeout` passes. Readiness is checked under
    // the lock right before the waiter is stored, so a wake-up can never be missed. Callers
    // re-check their condition afterwards (wake-ups may be early).
    asio::awaitable<void> wait_for(Side side, Duration timeout) {
        auto self = this->shared_from_this();
        auto executor = co_await asio::this_coro::executor;
        const bool finite = timeout < std::chrono::hours(24 * 365);
        auto timer = std::make_shared<asio::steady_timer>(executor);
        if (finite) timer->expires_after(timeout);
        Initiation initiation{self, side, timer, finite};
        auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
            std::move(initiation), asio::use_awaitable);
        co_await std::move(wait);
        timer->cancel();
    }

    struct Initiation {
        std::shared_ptr<AsyncQueue> self;
        Side side;
        std::shared_ptr<asio::steady_timer> timer;
        bool finite;

        template <class Handler>
        void operator()(Handler&& handler) const {
            auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
            std::function<void(bool)> complete = [shared](bool woken) {
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared, woken]() { (*shared)(woken); });
            };
            std::function<void(bool)> previous;
            {
                std::unique_lock lock(self->mutex_);
                if (self->ready(side)) {
                    lock.unlock();
                    complete(true);
                    return;
                }
                // One waiter per side: an earlier waiter of the same side is woken to re-check.
                previous = std::exchange(self->slot(side), std::move(complete));
            }
            if (previous) previous(true);
            if (finite) {
                timer->async_wait([self = self, side = side](const boost::system::error_code& ec) {
                    if (ec) return;
                    std::function<void(bool)> mine;
                    {
                        std::lock_guard lock(self->mutex_);
                        // A newer waiter in the slot merely wakes early and re-checks.
                        mine = std::exchange(self->slot(side), nullptr);
                    }
                    if (mine) mine(false);
                });
            }
        }
    };

    mutable std::mutex mutex_;
    std::deque<T> items_;
    const std::size_t capacity_;
    bool closed_ = false;
    std::function<void(bool)> pop_waiter_;
    std::function<void(bool)> push_waiter_;
};

}  // namespace larkhome
