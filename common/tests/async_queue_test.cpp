/*
 * Exercises AsyncQueue from both sides: plain threads use the non-waiting try_push and try_pop,
 * while coroutines wait in push, pop and their timed forms. run_on_pool gives each coroutine body
 * its own io_context with four threads and returns when the body has ended. A plain thread that
 * touches the queue may still be posting a wake-up to that io_context, so the bodies join such
 * threads before they return.
 */
#include "larkhome/common/async_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace larkhome;
using namespace std::chrono_literals;

namespace {

// Runs `body` as a coroutine on a 4-thread io_context and waits for it.
template <class Body>
void run_on_pool(Body body) {
    asio::io_context io;
    // Keeps run() from returning while the coroutine waits for another thread and the io_context
    // may have no work of its own.
    auto guard = asio::make_work_guard(io);
    // Written by the completion handler on a pool thread and read only after all joins, so it
    // needs no lock.
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        failure = std::move(e);
        guard.reset();
        // Makes all four threads leave run() even if a timer or handler is still pending.
        io.stop();
    });
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

TEST(AsyncQueue, DeliversInOrderAcrossThreads) {
    // Created without a bound: all 20000 try_push calls must succeed however far the consumer
    // lags.
    auto q = AsyncQueue<int>::create();
    constexpr int kCount = 20000;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) ASSERT_TRUE(q->try_push(i));
        q->close();
    });
    std::vector<int> got;
    run_on_pool([&]() -> asio::awaitable<void> {
        while (auto v = co_await q->pop()) got.push_back(*v);
        producer.join();  // may still be inside its last wake-up: it ends before the io_context
    });
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

TEST(AsyncQueue, AWaitingPushKeepsItsItemUntilThereIsRoom) {
    // Room for one item, already taken below, so the coroutine's push has to wait for the
    // consumer's pop.
    auto q = AsyncQueue<std::string>::create(1);
    ASSERT_TRUE(q->try_push("first"));
    std::thread consumer([&] {
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(q->try_pop(), "first");
    });
    run_on_pool([&]() -> asio::awaitable<void> {
        const bool ok = co_await q->push(std::string(1000, 'x'), 10s);
        EXPECT_TRUE(ok);
        // The consumer may still be inside the wake-up it posted here: it ends before the
        // io_context does.
        consumer.join();
    });
    EXPECT_EQ(q->try_pop(), std::string(1000, 'x'));
}

TEST(AsyncQueue, BoundedPushWaitsForRoomAndTimesOut) {
    auto q = AsyncQueue<int>::create(2);
    EXPECT_TRUE(q->try_push(1));
    EXPECT_TRUE(q->try_push(2));
    EXPECT_FALSE(q->try_push(3));
    run_on_pool([&]() -> asio::awaitable<void> {
        // Nobody pops: the push gives up after its time.
        {
            auto r = co_await q->push_for(3, 30ms);
            EXPECT_EQ(r, QueueStatus::Timeout);
        }
        // A consumer on another thread makes room.
        std::thread consumer([&] {
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(q->try_pop(), 1);
        });
        {
            auto r = co_await q->push_for(3, 10s);
            EXPECT_EQ(r, QueueStatus::Ok);
        }
        consumer.join();
        // Two, not three: 1 was popped, 2 and the second 3 remain. An item left behind by the
        // timed-out push would show here.
        EXPECT_EQ(q->size(), 2u);
    });
}

TEST(AsyncQueue, PopTimesOutThenCloseDrainsAndEnds) {
    auto q = AsyncQueue<std::string>::create();
    run_on_pool([&]() -> asio::awaitable<void> {
        std::string out;
        {
            auto r = co_await q->pop_for(out, 20ms);
            EXPECT_EQ(r, QueueStatus::Timeout);
        }
        q->try_push("a");
        q->close();
        EXPECT_FALSE(q->try_push("b"));
        {
            // Closing keeps what is already queued: "a" still comes out with Ok, and only the
            // empty queue reports Closed.
            auto r = co_await q->pop_for(out, 1s);
            EXPECT_EQ(r, QueueStatus::Ok);
        }
        EXPECT_EQ(out, "a");
        {
            auto r = co_await q->pop_for(out, 1s);
            EXPECT_EQ(r, QueueStatus::Closed);
        }
        {
            auto r = co_await q->push_for("c", 1s);
            EXPECT_EQ(r, QueueStatus::Closed);
        }
    });
}

TEST(AsyncQueue, CloseWakesAWaitingConsumer) {
    auto q = AsyncQueue<int>::create();
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        q->close();
    });
    run_on_pool([&]() -> asio::awaitable<void> {
        auto v = co_await q->pop();
        EXPECT_FALSE(v.has_value());
        closer.join();  // still inside the wake-up it posted, maybe: it ends before the io_context
    });
}

TEST(AsyncQueue, SeveralWaitersOnEachSideAllProgress) {
    auto q = AsyncQueue<int>::create(1);
    constexpr int kPerProducer = 500;
    std::atomic<int> consumed{0};
    std::atomic<long> sum{0};
    run_on_pool([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Counts the finished coroutines. They are detached but hold references to this body's
        // locals, so the body must wait for all five before it ends.
        auto done = AsyncQueue<int>::create();
        for (int p = 0; p < 3; ++p) {
            asio::co_spawn(
                ex,
                [&, p]() -> asio::awaitable<void> {
                    for (int i = 0; i < kPerProducer; ++i) {
                        const bool ok = co_await q->push(p * kPerProducer + i, 10s);
                        EXPECT_TRUE(ok);
                    }
                    done->try_push(1);
                },
                asio::detached);
        }
        for (int c = 0; c < 2; ++c) {
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    while (auto v = co_await q->pop(10s)) {
                        sum += *v;
                        // The atomic count reaches 1500 exactly once, so one consumer closes the
                        // queue and thereby frees the other from its pop. The sum is added first,
                        // so it is complete by then.
                        if (++consumed == 3 * kPerProducer) q->close();
                    }
                    done->try_push(2);
                },
                asio::detached);
        }
        for (int i = 0; i < 5; ++i) {
            auto v = co_await done->pop(20s);
            EXPECT_TRUE(v.has_value());
        }
    });
    EXPECT_EQ(consumed.load(), 3 * kPerProducer);
    const long n = 3 * kPerProducer;
    // The pushed values are 0 to 1499, each once: 1500 * 1499 / 2 = 1124250. A lost or doubled
    // item changes the sum or the count.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}
