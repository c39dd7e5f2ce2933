#pragma once
// Slows password guessing and account spraying from one place without ever
// locking the owner out from another: failed logins are counted per (client
// address, user name) and per address over all names, registrations per
// address. Over a limit the caller answers 429 with the returned wait as
// Retry-After. IPv6 clients count by their /64, the block one home gets.
//
// Thread-safe; never blocks beyond its own short lock; state is bounded (LRU).
#include "http/lru_map.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace larkhome::server::middleware {

struct SignInLimits {
    // Failed logins of one name from one address within `window` before waits begin.
    std::size_t failures_per_name = 5;
    // Failed logins from one address over all names within `window`.
    std::size_t failures_per_address = 20;
    std::chrono::seconds window{15 * 60};
    // The first wait; each further failure after a wait doubles it, up to `longest_wait`.
    std::chrono::seconds first_wait{60};
    std::chrono::seconds longest_wait{15 * 60};
    // Accounts one address may create per hour (a steady rate with this as its burst); 0 = no limit.
    std::size_t registrations_per_hour = 10;
    // Addresses (and address-name pairs) remembered at most, each table.
    std::size_t remembered = 16 * 1024;
};

class SignInThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit SignInThrottle(SignInLimits limits = {});

    // Before checking a password: the wait when this address, or this name
    // from this address, must not try now (also while the attempts already
    // being checked would reach the limit, so a burst of parallel guesses
    // cannot slip past it). Otherwise the attempt is under way: EndLogin
    // must follow.
    std::optional<std::chrono::seconds> BeginLogin(std::string_view address, std::string_view username,
                                                   Clock::time_point now = Clock::now());
    // The attempt's outcome: a failure counts against the name and the
    // address; a success lets this name from this address start afresh.
    void EndLogin(std::string_view address, std::string_view username, bool succeeded,
                  Clock::time_point now = Clock::now());

    // Before creating an account: the wait when this address has made its
    // share of accounts lately; otherwise the registration is counted.
    std::optional<std::chrono::seconds> BeginRegistration(std::string_view address,
                                                          Clock::time_point now = Clock::now());

    // The key an address counts under: itself, or its /64 for IPv6 (exposed for tests).
    static std::string AddressKey(std::string_view address);

private:
    struct Failures {
        std::size_t count = 0;      // within the window
        std::size_t in_flight = 0;  // begun, not yet ended
        Clock::time_point last{};   // the latest failure
        Clock::time_point begun{};  // the latest attempt begun
        Clock::time_point blocked_until{};
        std::chrono::seconds next_wait{0};
    };
    // Registration credit: it grows with time up to an hour's worth, and each
    // account costs an hour divided by the hourly rate.
    struct Bucket {
        std::chrono::milliseconds credit{-1};  // < 0: a new address, full credit
        Clock::time_point updated{};
    };

    // Forgets failures older than the window and attempts that never ended.
    void Age(Failures& f, Clock::time_point now) const;
    std::optional<std::chrono::seconds> Blocked(const Failures& f, std::size_t limit,
                                                Clock::time_point now) const;
    void End(Failures& f, bool failed, std::size_t limit, Clock::time_point now) const;

    const SignInLimits limits_;
    std::mutex mutex_;
    http::LruMap<std::string, Failures> per_name_;
    http::LruMap<std::string, Failures> per_address_;
    http::LruMap<std::string, Bucket> registrations_;
};

}  // namespace larkhome::server::middleware
