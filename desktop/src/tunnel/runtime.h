#pragma once
// The tunnel's asynchronous runtime: worker threads for the session's tasks and a pool for
// blocking jobs (file opening, reads that would wait for the disk, lyric look-ups, the local
// relay start). Every thread it creates is named "lh-tunnel".
//
// Each worker thread runs its own event loop. Work given to one executor from workers() stays
// on that one thread, so a session's socket, writer and streams hand each chunk along without
// waking another thread; sessions (and other callers) are spread over the workers in turn.
#include "larkhome/common/asio.h"
#include "larkhome/common/run_on_pool.h"

#include <atomic>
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

    // One worker's executor (the next in turn): everything spawned on it runs on that worker's
    // thread, one handler at a time.
    asio::any_io_executor workers();
    asio::any_io_executor blocking() { return blocking_.get_executor(); }
    [[nodiscard]] std::size_t worker_count() const { return worker_threads_.size(); }

private:
    TunnelRuntime() = default;
    void start(std::size_t workers, std::size_t blocking);

    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    // Stops every loop and joins (or, for the calling thread itself, detaches) the threads.
    void stop_and_join();

    std::vector<std::unique_ptr<asio::io_context>> workers_;
    asio::io_context blocking_;
    std::vector<WorkGuard> workers_guards_;
    std::optional<WorkGuard> blocking_guard_;
    std::atomic<std::size_t> next_worker_{0};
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
