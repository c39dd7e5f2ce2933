#include "larkhome/common/run_on_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace larkhome {
namespace {

// One I/O thread (the coroutine's home) and a pool of two: the job must run on the pool and the
// coroutine come back home, with the value, with nothing, or with the job's exception.
TEST(RunOnPool, RunsOnThePoolAndResumesAtHome) {
    asio::io_context home;
    asio::thread_pool pool(2);
    std::thread::id home_thread, job_thread, resumed_thread;
    std::string value, failure;
    bool void_job_ran = false;
    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
            home_thread = std::this_thread::get_id();
            value = co_await run_on_pool(pool.get_executor(), [&] {
                job_thread = std::this_thread::get_id();
                return std::string("rows");
            });
            resumed_thread = std::this_thread::get_id();
            co_await run_on_pool(pool.get_executor(), [&] { void_job_ran = true; });
            try {
                co_await run_on_pool(pool.get_executor(),
                                     []() -> int { throw std::runtime_error("disk gone"); });
            } catch (const std::runtime_error& e) {
                failure = e.what();
            }
        },
        asio::detached);
    home.run();
    pool.join();
    EXPECT_EQ(value, "rows");
    EXPECT_NE(job_thread, home_thread);
    EXPECT_EQ(resumed_thread, home_thread);
    EXPECT_TRUE(void_job_ran);
    EXPECT_EQ(failure, "disk gone");
}

}  // namespace
}  // namespace larkhome
