#pragma once
// A bounded first-in first-out queue between tasks of an io_context, usable
// from any thread. Producers and consumers wait without blocking a thread: a
// waiter files a wake slot with its own timer; whoever makes progress possible
// (a push for a popper, a pop for a pusher, close for everyone) or the timer,
// whichever comes first, completes it.
#include "larkhome/common/asio.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace larkhome {

template <class T>
class AsyncQueue {
public:
    using Clock = std::chrono::steady_clock;

    AsyncQueue(asio::any_io_executor executor, std::size_t capacity)
        : s_(std::make_shared<State>(std::move(executor), capacity == 0 ? 1 : capacity)) {}

    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    ~AsyncQueue() { close(); }

    // Adds the value when there is room. False when full or closed.
    bool try_push(T value) {
        std::unique_lock lock(s_->mutex);
        if (s_->closed || s_->items.size() >= s_->capacity) return false;
        s_->items.push_back(std::move(value));
        wake_one(s_, s_->pop_waiters, lock);
        return true;
    }

    // Adds the value, waiting up to `timeout` for room. False when no room
    // came up in time or the queue is (or gets) closed.
    asio::awaitable<bool> push(T value, Clock::duration timeout) {
        auto s = s_;
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            {
                std::unique_lock lock(s->mutex);
                if (s->closed) co_return false;
                if (s->items.size() < s->capacity) {
                    s->items.push_back(std::move(value));
                    wake_one(s, s->pop_waiters, lock);
                    co_return true;
                }
            }
            if (Clock::now() >= deadline) co_return false;
            co_await wait_slot(s, s->push_waiters, deadline,
                               [st = s.get()] { return st->closed || st->items.size() < st->capacity; });
        }
    }

    // Takes the oldest value when there is one.
    std::optional<T> try_pop() {
        std::unique_lock lock(s_->mutex);
        if (s_->items.empty()) return std::nullopt;
        T value = std::move(s_->items.front());
        s_->items.pop_front();
        wake_one(s_, s_->push_waiters, lock);
        return value;
    }

    // Takes the oldest value, waiting up to `timeout` for one. nullopt when
    // none came in time, or the queue is closed and drained.
    asio::awaitable<std::optional<T>> pop(Clock::duration timeout) {
        auto s = s_;
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            {
                std::unique_lock lock(s->mutex);
                if (!s->items.empty()) {
                    T value = std::move(s->items.front());
                    s->items.pop_front();
                    wake_one(s, s->push_waiters, lock);
                    co_return value;
                }
                if (s->closed) co_return std::nullopt;
            }
            if (Clock::now() >= deadline) co_return std::nullopt;
            co_await wait_slot(s, s->pop_waiters, deadline,
                               [st = s.get()] { return st->closed || !st->items.empty(); });
        }
    }

    // Refuses further pushes and wakes every waiter; values already queued can
    // still be popped.
    void close() {
        std::vector<std::pair<std::shared_ptr<Waiter>, bool>> woken;
        {
            std::lock_guard lock(s_->mutex);
            s_->closed = true;
            for (auto* list : {&s_->pop_waiters, &s_->push_waiters}) {
                for (auto& w : *list) {
                    w->done = true;
                    woken.emplace_back(w, w->armed);
                }
                list->clear();
            }
        }
        for (auto& [w, armed] : woken) finish(w, armed);
    }

    bool closed() const {
        std::lock_guard lock(s_->mutex);
        return s_->closed;
    }
    std::size_t size() const {
        std::lock_guard lock(s_->mutex);
        return s_->items.size();
    }
    std::size_t capacity() const { return s_->capacity; }

private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        bool done = false;   // claimed by a waker or by the timer (under the mutex)
        bool armed = false;  // the timer wait has been started (under the mutex)
        std::function<void()> complete;
    };
    using WaiterList = std::list<std::shared_ptr<Waiter>>;

    // Shared with pending timer handlers, so it outlives the queue object when needed.
    struct State {
        State(asio::any_io_executor ex, std::size_t cap) : executor(std::move(ex)), capacity(cap) {}
        asio::any_io_executor executor;
        const std::size_t capacity;
        std::mutex mutex;
        std::deque<T> items;
        bool closed = false;
        WaiterList pop_waiters;
        WaiterList push_waiters;
    };

    // Waits until `ready()` may have become true or the deadline passed.
    // Returns the initiation directly (no coroutine frame of its own in between).
    template <class Ready>
    static asio::awaitable<void> wait_slot(const std::shared_ptr<State>& s, WaiterList& list,
                                           Clock::time_point deadline, Ready ready) {
        return asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [s, &list, deadline, ready](auto handler) {
                // Once the waiter is filed, another thread may resume (and finish) the
                // awaiting coroutine, which frees this lambda: from then on only
                // locals of this call are used.
                std::shared_ptr<State> state = s;
                WaiterList* waiters = &list;
                auto waiter = std::make_shared<Waiter>(state->executor);
                auto ex = asio::get_associated_executor(handler, state->executor);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                waiter->complete = [shared, ex]() { asio::post(ex, [shared]() mutable { (*shared)(); }); };
                waiter->timer.expires_at(deadline);
                bool ready_now;
                {
                    std::lock_guard lock(state->mutex);
                    ready_now = ready();
                    if (ready_now) waiter->done = true;
                    else waiters->push_back(waiter);
                }
                if (ready_now) {
                    waiter->complete();
                    return;
                }
                waiter->timer.async_wait([state, waiter, waiters](const boost::system::error_code&) {
                    {
                        std::lock_guard lock(state->mutex);
                        if (waiter->done) return;
                        waiter->done = true;
                        waiters->remove(waiter);
                    }
                    waiter->complete();
                });
                bool cancel_now;
                {
                    std::lock_guard lock(state->mutex);
                    waiter->armed = true;
                    cancel_now = waiter->done;  // woken before the wait was armed
                }
                if (cancel_now) waiter->timer.cancel();
            },
            asio::use_awaitable);
    }

    // Completes the first waiter of `list`; called with the lock held, releases it.
    static void wake_one(const std::shared_ptr<State>&, WaiterList& list, std::unique_lock<std::mutex>& lock) {
        if (list.empty()) return;
        auto waiter = std::move(list.front());
        list.pop_front();
        waiter->done = true;
        const bool armed = waiter->armed;
        lock.unlock();
        finish(waiter, armed);
    }

    // Completes a waiter that a waker has claimed. Whoever sees the other's
    // flag set cancels the timer: the waker when the wait was armed before it
    // claimed the waiter, else the initiator right after arming.
    static void finish(const std::shared_ptr<Waiter>& waiter, bool armed) {
        waiter->complete();
        if (armed) waiter->timer.cancel();
    }

    std::shared_ptr<State> s_;
};

}  // namespace larkhome
