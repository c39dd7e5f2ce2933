#pragma once
// The tunnel's asynchronous runtime: worker threads for the session's tasks and a pool for
// blocking jobs (file opening and reading, lyric look-ups, the local relay start). Every
// thread it creates is named "lh-tunnel".
#include "larkhome/common/asio.h"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace larkhome::tunnel {

inline constexpr const char* kWorkerThreadName = "lh-tunnel";

class TunnelRuntime {
public:
    // Starts the threads; throws std::system_error when one cannot be started.
    static std::shared_ptr<TunnelRuntime> create(std::size_t workers = 4, std::size_t blocking = 8);
    ~TunnelRuntime();
    TunnelRuntime(const TunnelRuntime&) = delete;
    TunnelRuntime& operator=(const TunnelRuntime&) = delete;

    asio::any_io_executor workers() { return workers_.get_executor(); }
    asio::any_io_executor blocking() { return blocking_.get_executor(); }
    std::size_t worker_count() const { return worker_threads_.size(); }

private:
    TunnelRuntime() = default;
    void start(std::size_t workers, std::size_t blocking);

    asio::io_context workers_;
    asio::io_context blocking_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workers_guard_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_guard_;
    std::vector<std::thread> worker_threads_;
    std::vector<std::thread> blocking_threads_;
};

// Runs `job` on `pool` and resumes the awaiting coroutine on its own executor with the result.
// An exception thrown by the job is rethrown to the awaiting coroutine ("the job failed").
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::any_io_executor pool, F job) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "blocking jobs return a value");
    auto initiation = [pool, job = std::move(job)](auto handler) mutable {
        auto home = asio::get_associated_executor(handler, pool);
        asio::post(pool, [job = std::move(job), handler = std::move(handler), home]() mutable {
            std::exception_ptr error;
            std::optional<R> result;
            try {
                result.emplace(job());
            } catch (...) {
                error = std::current_exception();
            }
            // The error moves with the result: this thread keeps no reference to an exception
            // the awaiting coroutine may be reading on another thread.
            asio::post(home, [handler = std::move(handler), error = std::move(error),
                              result = std::move(result)]() mutable {
                handler(error, std::move(result));
            });
        });
    };
    auto op = asio::async_initiate<decltype(asio::use_awaitable),
                                   void(std::exception_ptr, std::optional<R>)>(
        std::move(initiation), asio::use_awaitable);
    std::optional<R> result = co_await std::move(op);
    co_return std::move(*result);
}

}  // namespace larkhome::tunnel
