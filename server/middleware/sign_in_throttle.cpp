#include "middleware/sign_in_throttle.h"

#include "larkhome/common/asio.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace larkhome::server::middleware {

namespace {

using std::chrono::seconds;

// An attempt that never reported its end (its request failed on the way) stops
// counting as under way after this.
constexpr seconds kAttemptLifetime{60};
// A waiting attempt looks again at least this often.
constexpr seconds kLongestTurnLook{1};

seconds CeilSeconds(std::chrono::steady_clock::duration d) {
    const auto s = std::chrono::ceil<seconds>(d);
    return std::max(s, seconds(1));
}

// The register rule allows 32 characters, each at most 4 bytes: a longer name
// never names an account, and is remembered by a hash of a few bytes.
constexpr std::size_t kLongestAccountName = 32 * 4;

}  // namespace

SignInThrottle::SignInThrottle(SignInLimits limits)
    : limits_(limits),
      per_name_(limits.remembered),
      per_address_(limits.remembered),
      registrations_(limits.remembered) {}

std::string SignInThrottle::AddressKey(std::string_view address) {
    boost::system::error_code ec;
    const auto parsed = asio::ip::make_address(std::string(address), ec);
    if (ec || !parsed.is_v6() || parsed.to_v6().is_v4_mapped()) return std::string(address);
    auto bytes = parsed.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string SignInThrottle::PairKey(const std::string& address_key, std::string_view username) {
    std::string key = address_key;
    if (username.size() <= kLongestAccountName) {
        key += '\n';  // never part of an address
        key.append(username);
    } else {
        key += '\r';  // a hashed name never meets a real one
        key += std::to_string(std::hash<std::string_view>{}(username));
    }
    return key;
}

std::size_t SignInThrottle::RememberedPairs() {
    std::lock_guard lock(mutex_);
    return per_name_.size();
}

std::size_t SignInThrottle::RememberedAddresses() {
    std::lock_guard lock(mutex_);
    return per_address_.size();
}

void SignInThrottle::Age(Failures& f, Clock::time_point now) const {
    if (f.in_flight > 0 && now - f.begun > kAttemptLifetime) f.in_flight = 0;
    // Quiet for a whole window after the last failure and after the last
    // wait: forgotten. A guesser who keeps coming stays at the longest wait.
    if (f.count > 0 && now - std::max(f.last, f.blocked_until) >= limits_.window) {
        f.count = 0;
        f.next_wait = seconds(0);
    }
}

std::optional<seconds> SignInThrottle::Blocked(const Failures& f, std::size_t limit,
                                               Clock::time_point now) const {
    if (now < f.blocked_until) return CeilSeconds(f.blocked_until - now);
    return std::nullopt;
}

void SignInThrottle::End(Failures& f, std::optional<bool> failed, std::size_t limit,
                         Clock::time_point now) const {
    if (f.in_flight > 0) --f.in_flight;
    if (!failed.value_or(false)) return;
    ++f.count;
    f.last = now;
    if (f.count < limit) return;
    f.next_wait =
        f.next_wait.count() == 0 ? limits_.first_wait : std::min(f.next_wait * 2, limits_.longest_wait);
    f.blocked_until = now + f.next_wait;
}

std::optional<seconds> SignInThrottle::BeginLogin(std::string_view address, std::string_view username,
                                                  Clock::time_point now) {
    return Begin(address, username, now, nullptr);
}

std::optional<seconds> SignInThrottle::Begin(std::string_view address, std::string_view username,
                                             Clock::time_point now, const Wakeup& wakeup) {
    const std::string key = AddressKey(address);
    const std::string pair = PairKey(key, username);
    std::lock_guard lock(mutex_);
    // Looked at without filing anything: a refused attempt leaves no entry behind.
    Failures* by_address = per_address_.Find(key);
    Failures* by_name = per_name_.Find(pair);
    if (by_address) Age(*by_address, now);
    if (by_name) Age(*by_name, now);
    const auto a = by_address ? Blocked(*by_address, limits_.failures_per_address, now) : std::nullopt;
    const auto n = by_name ? Blocked(*by_name, limits_.failures_per_name, now) : std::nullopt;
    if (a || n) return std::max(a.value_or(seconds(0)), n.value_or(seconds(0)));
    // One check of a name at a time; and the address's checks under way must
    // not be able to pass its limit together.
    if ((by_name && by_name->in_flight > 0) ||
        (by_address && by_address->in_flight > 0 &&
         by_address->count + by_address->in_flight >= limits_.failures_per_address)) {
        // Filed under the lock of this look, so an end right after it is never missed.
        if (wakeup) waiting_.push_back(wakeup);
        return kWaitForTurn;
    }
    Failures& address_entry = per_address_[key];
    Failures& name_entry = per_name_[pair];
    ++address_entry.in_flight;
    ++name_entry.in_flight;
    address_entry.begun = name_entry.begun = now;
    return std::nullopt;
}

void SignInThrottle::EndLogin(std::string_view address, std::string_view username,
                              std::optional<bool> succeeded, Clock::time_point now) {
    const std::string key = AddressKey(address);
    const std::string pair = PairKey(key, username);
    const std::optional<bool> failed = succeeded ? std::optional<bool>(!*succeeded) : std::nullopt;
    std::vector<Wakeup> waiting;
    {
        std::lock_guard lock(mutex_);
        if (Failures* by_address = per_address_.Find(key))
            End(*by_address, failed, limits_.failures_per_address, now);
        if (succeeded.value_or(false)) {
            per_name_.Erase(pair);
        } else if (Failures* by_name = per_name_.Find(pair)) {
            End(*by_name, failed, limits_.failures_per_name, now);
        }
        waiting.swap(waiting_);
    }
    for (auto& wakeup : waiting) wakeup->try_push(0);
}

SignInThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)),
      address_(std::move(other.address_)),
      username_(std::move(other.username_)),
      refused_(other.refused_) {}

SignInThrottle::Attempt::~Attempt() {
    if (throttle_) throttle_->EndLogin(address_, username_, std::nullopt);
}

void SignInThrottle::Attempt::End(bool succeeded) {
    if (auto* throttle = std::exchange(throttle_, nullptr))
        throttle->EndLogin(address_, username_, succeeded);
}

asio::awaitable<SignInThrottle::Attempt> SignInThrottle::AwaitLogin(std::string address, std::string username,
                                                                    std::chrono::milliseconds longest) {
    Attempt attempt;
    const auto give_up = Clock::now() + longest;
    for (;;) {
        auto wakeup = AsyncQueue<char>::create(1);
        const std::optional<seconds> wait = Begin(address, username, Clock::now(), wakeup);
        if (!wait) break;
        if (*wait != kWaitForTurn) {
            attempt.refused_ = wait;
            co_return std::move(attempt);
        }
        const auto now = Clock::now();
        if (now >= give_up) {
            std::lock_guard lock(mutex_);
            std::erase(waiting_, wakeup);
            attempt.refused_ = seconds(1);
            co_return std::move(attempt);
        }
        // Woken by the end of any attempt; the time limit only covers an attempt whose end
        // was never reported (and aged away) or whose entry was forgotten.
        (void)co_await wakeup->pop(std::min<Clock::duration>(give_up - now, kLongestTurnLook));
        std::lock_guard lock(mutex_);
        std::erase(waiting_, wakeup);
    }
    attempt.throttle_ = this;
    attempt.address_ = std::move(address);
    attempt.username_ = std::move(username);
    co_return std::move(attempt);
}

std::optional<seconds> SignInThrottle::BeginRegistration(std::string_view address, Clock::time_point now) {
    using std::chrono::milliseconds;
    if (limits_.registrations_per_hour == 0) return std::nullopt;
    const milliseconds hour = std::chrono::hours(1);
    const milliseconds cost = hour / static_cast<long long>(limits_.registrations_per_hour);
    const milliseconds full = cost * static_cast<long long>(limits_.registrations_per_hour);
    std::lock_guard lock(mutex_);
    Bucket& b = registrations_[AddressKey(address)];
    if (b.credit < milliseconds(0)) {
        b.credit = full;
    } else if (now > b.updated) {
        b.credit = std::min(full, b.credit + std::chrono::duration_cast<milliseconds>(now - b.updated));
    }
    b.updated = now;
    if (b.credit >= cost) {
        b.credit -= cost;
        return std::nullopt;
    }
    return CeilSeconds(cost - b.credit);
}

}  // namespace larkhome::server::middleware
