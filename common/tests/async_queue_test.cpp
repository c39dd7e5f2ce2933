#include "larkhome/common/async_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace larkhome;
using namespace std::chrono_literals;

namespace {

// Runs `body` as a coroutine on a pool of `threads` and waits for it.
template <class F>
void run(F body, int threads = 1) {
    asio::io_context io(threads);
    std::exception_ptr error;
    asio::co_spawn(io, body(io), [&](std::exception_ptr e) { error = e; });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

TEST(AsyncQueue, FifoWithinCapacity) {
    asio::io_context io;
    AsyncQueue<int> q(io.get_executor(), 3);
    EXPECT_TRUE(q.try_push(1));
    EXPECT_TRUE(q.try_push(2));
    EXPECT_TRUE(q.try_push(3));
    EXPECT_FALSE(q.try_push(4));
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.try_pop(), 1);
    EXPECT_TRUE(q.try_push(4));
    EXPECT_EQ(q.try_pop(), 2);
    EXPECT_EQ(q.try_pop(), 3);
    EXPECT_EQ(q.try_pop(), 4);
    EXPECT_EQ(q.try_pop(), std::nullopt);
}

TEST(AsyncQueue, PopTimesOutWhenNothingComes) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        AsyncQueue<int> q(io.get_executor(), 4);
        auto start = std::chrono::steady_clock::now();
        auto v = co_await q.pop(30ms);
        EXPECT_EQ(v, std::nullopt);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    });
}

TEST(AsyncQueue, PopWakesOnPushFromAnotherTask) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        AsyncQueue<std::string> q(io.get_executor(), 4);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io, 10ms);
            co_await t.async_wait(asio::use_awaitable);
            q.try_push("x");
        }, asio::detached);
        auto v = co_await q.pop(30s);  // would hang the test if the wake were lost
        EXPECT_EQ(v, "x");
    });
}

TEST(AsyncQueue, PushWaitsForRoomOrGivesUp) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        AsyncQueue<int> q(io.get_executor(), 1);
        EXPECT_TRUE(q.try_push(1));
        EXPECT_FALSE(co_await q.push(2, 20ms));  // nobody pops: refused after the wait
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io, 10ms);
            co_await t.async_wait(asio::use_awaitable);
            EXPECT_EQ(q.try_pop(), 1);
        }, asio::detached);
        EXPECT_TRUE(co_await q.push(3, 30s));
        EXPECT_EQ(q.try_pop(), 3);
    });
}

TEST(AsyncQueue, CloseWakesWaitersAndKeepsQueuedValues) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        AsyncQueue<int> q(io.get_executor(), 1);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io, 10ms);
            co_await t.async_wait(asio::use_awaitable);
            q.close();
        }, asio::detached);
        EXPECT_EQ(co_await q.pop(30s), std::nullopt);
        EXPECT_TRUE(q.closed());
        EXPECT_FALSE(q.try_push(1));
        EXPECT_FALSE(co_await q.push(1, 30s));
    });
    asio::io_context io;
    AsyncQueue<int> q(io.get_executor(), 2);
    q.try_push(7);
    q.close();
    EXPECT_EQ(q.try_pop(), 7);
}

// Several producers on a four-thread pool push through a queue of two places
// into one consumer: nothing is lost, duplicated or reordered per producer.
TEST(AsyncQueue, ManyThreadsNothingLostOrReordered) {
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::vector<int> last(kProducers, -1);
    int received = 0;
    run(
        [&](asio::io_context& io) -> asio::awaitable<void> {
            auto q = std::make_shared<AsyncQueue<std::pair<int, int>>>(io.get_executor(), 2);
            for (int p = 0; p < kProducers; ++p) {
                auto strand = asio::make_strand(io);
                asio::co_spawn(strand, [q, p]() -> asio::awaitable<void> {
                    for (int i = 0; i < kPerProducer; ++i) {
                        bool ok = co_await q->push({p, i}, 30s);
                        EXPECT_TRUE(ok);
                    }
                }, asio::detached);
            }
            while (received < kProducers * kPerProducer) {
                auto v = co_await q->pop(30s);
                if (!v) break;
                EXPECT_EQ(v->second, last[v->first] + 1);
                last[v->first] = v->second;
                ++received;
            }
        },
        4);
    EXPECT_EQ(received, kProducers * kPerProducer);
}

}  // namespace
