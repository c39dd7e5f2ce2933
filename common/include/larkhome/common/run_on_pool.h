#pragma once
// Blocking work (SQL, password hashing, file walks) off the I/O threads: a coroutine awaits
//     auto rows = co_await run_on_pool(pool.get_executor(), [&] { return load_rows(); });
// and resumes on its own executor with the job's result. An exception thrown by the job is
// rethrown to the awaiting coroutine.
#include "larkhome/common/asio.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace larkhome {

// Runs `job` on `pool`; the awaiting coroutine resumes on its own executor (never on the pool).
// A job returning void gives awaitable<void>.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on_pool(asio::any_io_executor pool, F job) {
    using R = std::invoke_result_t<F&>;
    using Held = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto initiation = [pool, job = std::move(job)](auto handler) mutable {
        // Tracked: the home executor's io_context does not run out of work while the job runs.
        auto home = asio::prefer(asio::get_associated_executor(handler, pool),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [job = std::move(job), handler = std::move(handler), home]() mutable {
            std::exception_ptr error;
            std::optional<Held> result;
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                    result.emplace();
                } else {
                    result.emplace(job());
                }
            } catch (...) {
                error = std::current_exception();
            }
            // The error moves with the result: this thread keeps no reference to an exception
            // the awaiting coroutine may be reading on another thread.
            asio::post(home, [handler = std::move(handler), error = std::move(error),
                              result = std::move(result)]() mutable {
                handler(std::move(error), std::move(result));
            });
        });
    };
    auto op =
        asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Held>)>(
            std::move(initiation), asio::use_awaitable);
    std::optional<Held> result = co_await std::move(op);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace larkhome
