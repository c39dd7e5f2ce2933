#pragma once
// A first-in-first-out queue between coroutines (or threads) that may run on
// different executors: any number of producers and consumers.
// Boost.Asio 1.74 has no channels; this is the one queue both programs use.
#include "larkhome/common/asio.h"

#include <chrono>
#include <cstddef>
#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <list>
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
    bool try_push(T item) { return try_push_from(item); }

    // Like try_push, but takes the item out of `item` only when it was added.
    bool try_push_from(T& item) {
        std::function<void(bool)> wake;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
            wake = take_first(pop_waiters_);
        }
        if (wake) wake(true);
        return true;
    }

    // Waits up to `timeout` (Duration::max(): without limit, and without a timer) for room. Ok
    // when added, Timeout when the queue stayed full, Closed when the queue is (or becomes)
    // closed.
    asio::awaitable<QueueStatus> push_for(T item, Duration timeout) {
        const auto deadline = timeout == Duration::max() ? std::chrono::steady_clock::time_point::max()
                                                         : std::chrono::steady_clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (closed_) co_return QueueStatus::Closed;
            }
            if (try_push_from(item)) co_return QueueStatus::Ok;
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
            wake = take_first(push_waiters_);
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

    // The next item, or nullopt when none came within `timeout` or the queue is closed and drained.
    asio::awaitable<std::optional<T>> pop(Duration timeout) {
        T item;
        const QueueStatus status = co_await pop_for(item, timeout);
        if (status == QueueStatus::Ok) co_return std::optional<T>(std::move(item));
        co_return std::nullopt;
    }

    // True when the item was added within `timeout`.
    asio::awaitable<bool> push(T item, Duration timeout) {
        const QueueStatus status = co_await push_for(std::move(item), timeout);
        co_return status == QueueStatus::Ok;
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
        std::list<std::shared_ptr<Waiter>> all;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            all.splice(all.end(), pop_waiters_);
            all.splice(all.end(), push_waiters_);
        }
        for (auto& w : all) w->complete(true);
    }

    // Drops every queued item (used when a session ends).
    void clear() {
        std::list<std::shared_ptr<Waiter>> waiting;
        {
            std::lock_guard lock(mutex_);
            items_.clear();
            waiting.splice(waiting.end(), push_waiters_);
        }
        for (auto& w : waiting) w->complete(true);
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

    struct Waiter {
        std::function<void(bool)> complete;  // resumes the waiting coroutine on its own executor
        bool timed_out = false;              // guarded by the queue's lock
    };
    using WaiterList = std::list<std::shared_ptr<Waiter>>;

    WaiterList& waiters(Side side) { return side == Side::Pop ? pop_waiters_ : push_waiters_; }

    // Called with the lock held. The caller completes the returned waiter after unlocking.
    static std::function<void(bool)> take_first(WaiterList& list) {
        if (list.empty()) return nullptr;
        auto w = std::move(list.front());
        list.pop_front();
        return std::move(w->complete);
    }

    // Called with the lock held.
    bool ready(Side side) const {
        return closed_ || (side == Side::Pop ? !items_.empty() : items_.size() < capacity_);
    }

    // Suspends until a waiter of this side is woken or `timeout` passes. Readiness is checked
    // under the lock right before the waiter is filed, so a wake-up can never be missed; a
    // waiter leaves its list exactly once (woken, timed out or closed), so it completes once.
    // Callers re-check their condition afterwards.
    asio::awaitable<void> wait_for(Side side, Duration timeout) {
        auto self = this->shared_from_this();
        auto executor = co_await asio::this_coro::executor;
        const bool finite = timeout < std::chrono::hours(24 * 365);
        auto timer = std::make_shared<asio::steady_timer>(executor);
        if (finite) timer->expires_after(timeout);
        Initiation initiation{self, side, timer, finite};
        auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiation),
                                                                                    asio::use_awaitable);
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
            auto waiter = std::make_shared<Waiter>();
            waiter->complete = [shared](bool woken) {
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared, woken]() { (*shared)(woken); });
            };
            // The timer is armed before the waiter is filed: once filed, another thread may wake
            // the coroutine, which then cancels and frees the timer, so nothing here may touch
            // it afterwards.
            if (finite) {
                std::weak_ptr<Waiter> weak = waiter;
                timer->async_wait([self = self, side = side, weak](const boost::system::error_code& ec) {
                    if (ec) return;
                    auto mine = weak.lock();
                    if (!mine) return;
                    {
                        std::lock_guard lock(self->mutex_);
                        auto& list = self->waiters(side);
                        auto it = std::find(list.begin(), list.end(), mine);
                        if (it == list.end()) {
                            mine->timed_out = true;  // not filed yet (or already woken)
                            return;
                        }
                        list.erase(it);
                    }
                    mine->complete(false);
                });
            }
            std::unique_lock lock(self->mutex_);
            if (self->ready(side) || waiter->timed_out) {
                lock.unlock();
                waiter->complete(!waiter->timed_out);
                return;
            }
            self->waiters(side).push_back(std::move(waiter));
        }
    };

    mutable std::mutex mutex_;
    std::deque<T> items_;
    const std::size_t capacity_;
    bool closed_ = false;
    WaiterList pop_waiters_;
    WaiterList push_waiters_;
};

}  // namespace larkhome
