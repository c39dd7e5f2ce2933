#pragma once
// Blocking work (SQL, bcrypt) runs on a thread pool of its own so the I/O
// threads never stall; a coroutine awaits it with
//     auto rows = co_await http::RunBlocking([&] { return LoadRows(); });
// An exception thrown by the work is rethrown in the awaiting coroutine.
#include "larkhome/common/asio.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace larkhome::server::http {

// The process-wide pool (created on first use; size from SetBlockingPoolSize,
// default max(8, 2 x cores)).
asio::thread_pool& BlockingPool();
void SetBlockingPoolSize(unsigned threads);  // only before the first BlockingPool()
unsigned BlockingPoolSize();

template <class F>
auto RunBlocking(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [&work](auto handler) {
                asio::post(BlockingPool(), [&work, handler = std::move(handler)]() mutable {
                    std::exception_ptr error;
                    try {
                        work();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [handler = std::move(handler), error]() mutable { handler(error); });
                });
            },
            asio::use_awaitable);
    } else {
        std::optional<R> result;
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [&work, &result](auto handler) {
                asio::post(BlockingPool(), [&work, &result, handler = std::move(handler)]() mutable {
                    std::exception_ptr error;
                    try {
                        result.emplace(work());
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [handler = std::move(handler), error]() mutable { handler(error); });
                });
            },
            asio::use_awaitable);
        co_return std::move(*result);
    }
}

}  // namespace larkhome::server::http
