#pragma once
// Slows password guessing and account spraying from one place without ever
// locking the owner out from another: failed logins are counted per (client
// address, user name) and per address over all names, registrations per
// address. Over a limit the caller answers 429 with the returned wait as
// Retry-After. IPv6 clients count by their /64, the block one home gets.
//
// The attempts of one (address, name) are checked one after the other, and an
// address has only as many attempts under way as it has failures left: a
// burst of parallel guesses cannot slip past the count, while parallel honest
// sign-ins (a household behind one address) wait their turn instead of being
// refused.
//
// Thread-safe; never blocks beyond its own short lock; state is bounded (LRU)
// and small: a name longer than any account's is remembered by a hash, and an
// attempt refused before its check leaves nothing behind.
#include "http/lru_map.h"
#include "larkhome/common/async_queue.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    // BeginLogin's answer when the attempt must wait for attempts under way to end, then ask again.
    static constexpr std::chrono::seconds kWaitForTurn{0};

    // Before checking a password: the wait when this address, or this name
    // from this address, must not try now; kWaitForTurn while another attempt
    // of this name from this address is being checked (or the address's
    // attempts under way would reach its limit). Otherwise the attempt is
    // under way: EndLogin must follow.
    std::optional<std::chrono::seconds> BeginLogin(std::string_view address, std::string_view username,
                                                   Clock::time_point now = Clock::now());
    // The attempt's outcome: a failure counts against the name and the
    // address; a success lets this name from this address start afresh.
    // nullopt: the attempt ended unchecked (its request failed on the way).
    void EndLogin(std::string_view address, std::string_view username, std::optional<bool> succeeded,
                  Clock::time_point now = Clock::now());

    // One attempt from the request's side: its turn is awaited, and ending it
    // (or dropping it unchecked) lets the next one go.
    class Attempt {
    public:
        Attempt() = default;
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        ~Attempt();
        // The wait to answer with (429) when the attempt may not be checked now.
        [[nodiscard]] const std::optional<std::chrono::seconds>& refused() const { return refused_; }
        void End(bool succeeded);

    private:
        friend class SignInThrottle;
        SignInThrottle* throttle_ = nullptr;  // set while the attempt is under way
        std::string address_;
        std::string username_;
        std::optional<std::chrono::seconds> refused_;
    };
    // BeginLogin, waiting (up to `longest`) while other attempts are checked.
    asio::awaitable<Attempt> AwaitLogin(std::string address, std::string username,
                                        std::chrono::milliseconds longest = std::chrono::seconds(30));

    // Before creating an account: the wait when this address has made its
    // share of accounts lately; otherwise the registration is counted.
    std::optional<std::chrono::seconds> BeginRegistration(std::string_view address,
                                                          Clock::time_point now = Clock::now());

    // The key an address counts under: itself, or its /64 for IPv6 (exposed for tests).
    static std::string AddressKey(std::string_view address);
    // The key of a name from an address: the name itself up to the byte length
    // an account's name can have, a hash beyond it (exposed for tests).
    static std::string PairKey(const std::string& address_key, std::string_view username);
    // Entries remembered now in the per-name and per-address tables (for tests).
    [[nodiscard]] std::size_t RememberedPairs();
    [[nodiscard]] std::size_t RememberedAddresses();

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
    using Wakeup = std::shared_ptr<AsyncQueue<char>>;

    // BeginLogin; when the attempt must wait for its turn, `wakeup` is filed to hear of the next end.
    std::optional<std::chrono::seconds> Begin(std::string_view address, std::string_view username,
                                              Clock::time_point now, const Wakeup& wakeup);
    // Forgets failures older than the window and attempts that never ended.
    void Age(Failures& f, Clock::time_point now) const;
    std::optional<std::chrono::seconds> Blocked(const Failures& f, std::size_t limit,
                                                Clock::time_point now) const;
    void End(Failures& f, std::optional<bool> failed, std::size_t limit, Clock::time_point now) const;

    const SignInLimits limits_;
    std::mutex mutex_;
    http::LruMap<std::string, Failures> per_name_;
    http::LruMap<std::string, Failures> per_address_;
    http::LruMap<std::string, Bucket> registrations_;
    // Attempts waiting for their turn: each is woken when any attempt ends, and asks again.
    std::vector<Wakeup> waiting_;
};

}  // namespace larkhome::server::middleware
