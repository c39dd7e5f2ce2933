#pragma once
// Blocking work (SQL, bcrypt) runs on a thread pool of its own (the Relay
// owns it) so the I/O threads never stall; a coroutine awaits it with
//     auto rows = co_await http::RunBlocking(pool, [&] { return LoadRows(); });
// An exception thrown by the work is rethrown in the awaiting coroutine, or,
// with TryBlocking, handed back as the failure's text:
//     auto user = co_await http::TryBlocking(pool, [&] { return store.FindActiveByID(id); });
//     if (!user) co_return co_await ctx.ReplyError(500, "...: " + user.error);
#include "larkhome/common/asio.h"
#include "larkhome/common/run_on_pool.h"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace larkhome::server::http {

using BlockingPool = asio::thread_pool;

// Threads of a blocking pool when the configuration names none: max(8, 2 x cores).
unsigned DefaultBlockingPoolSize();

// Runs `work` on the blocking pool; see larkhome/common/run_on_pool.h.
template <class F>
auto RunBlocking(BlockingPool& pool, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
    return run_on_pool(pool.get_executor(), std::move(work));
}

// What work that may fail gave back: its value, or the failure's text
// (what() of the exception; the stores put the database's own text there).
template <class T>
struct Outcome {
    std::optional<T> value;
    std::string error;
    explicit operator bool() const { return value.has_value(); }
    T& operator*() { return *value; }
    T* operator->() { return &*value; }
};

template <class F>
using OutcomeOf = Outcome<
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>>;

// Runs `work` here and now and never throws from it: the Outcome TryBlocking
// would give. For work known to be short (see database::TryShort).
template <class F>
OutcomeOf<F> TryNow(F& work) {
    OutcomeOf<F> out;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            work();
            out.value.emplace();
        } else {
            out.value.emplace(work());
        }
    } catch (const std::exception& e) {
        out.error = e.what();
    } catch (...) {}
    if (!out.value && out.error.empty()) out.error = "unknown error";
    return out;
}

// Runs `work` on the blocking pool and never throws from it: a failed run is
// an Outcome without a value (work returning void gives Outcome<std::monostate>).
template <class F>
auto TryBlocking(BlockingPool& pool, F work) -> asio::awaitable<OutcomeOf<F>> {
    try {
        co_return co_await RunBlocking(pool, [&work] { return TryNow(work); });
    } catch (const std::exception& e) {
        // Only the hand-over itself can fail here (no memory for it).
        OutcomeOf<F> out;
        out.error = e.what();
        co_return out;
    }
}

}  // namespace larkhome::server::http
