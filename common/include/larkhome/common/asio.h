#pragma once
// Every file that uses Boost.Asio or Beast includes this header first:
// Asio 1.74 relies on <utility> being present before its own headers under g++ 12.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>

// g++ 12 pitfall: `co_await op(Temporary{...})` where the awaited expression builds
// temporaries that own resources can resume the coroutine twice or destroy them twice.
// Build the operation into a local first, then `co_await std::move(local);`.

namespace larkhome {

namespace asio = boost::asio;

// Completion handler for co_spawn that logs an escaped exception instead of losing it.
struct LogExceptions {
    std::string where;
    void operator()(const std::exception_ptr& ep) const;
};

}  // namespace larkhome
