#pragma once
// The tunnel's asynchronous runtime: worker threads for the session's tasks and a pool for
// blocking jobs (file opening and reading, lyric look-ups, the local relay start). Every
// thread it creates is named "lh-tunnel".
#include "larkhome/common/asio.h"
#include "larkhome/common/run_on_pool.h"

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
    return run_on_pool(std::move(pool), std::move(job));
}

}  // namespace larkhome::tunnel
