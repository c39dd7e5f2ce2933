#include "middleware/sign_in_throttle.h"

#include "larkhome/common/asio.h"

#include <algorithm>

namespace larkhome::server::middleware {

namespace {

using std::chrono::seconds;

// An attempt that never reported its end (its request failed on the way) stops
// counting as under way after this.
constexpr seconds kAttemptLifetime{60};

seconds CeilSeconds(std::chrono::steady_clock::duration d) {
    const auto s = std::chrono::ceil<seconds>(d);
    return std::max(s, seconds(1));
}

std::string PairKey(const std::string& address, std::string_view username) {
    std::string key = address;
    key += '\n';  // never part of an address
    key.append(username);
    return key;
}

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
    // The attempts being checked now would reach the limit: wait for them.
    if (f.in_flight > 0 && f.count + f.in_flight >= limit) return seconds(1);
    return std::nullopt;
}

void SignInThrottle::End(Failures& f, bool failed, std::size_t limit, Clock::time_point now) const {
    if (f.in_flight > 0) --f.in_flight;
    if (!failed) return;
    ++f.count;
    f.last = now;
    if (f.count < limit) return;
    f.next_wait =
        f.next_wait.count() == 0 ? limits_.first_wait : std::min(f.next_wait * 2, limits_.longest_wait);
    f.blocked_until = now + f.next_wait;
}

std::optional<seconds> SignInThrottle::BeginLogin(std::string_view address, std::string_view username,
                                                  Clock::time_point now) {
    const std::string key = AddressKey(address);
    std::lock_guard lock(mutex_);
    Failures& by_address = per_address_[key];
    Failures& by_name = per_name_[PairKey(key, username)];
    Age(by_address, now);
    Age(by_name, now);
    const auto a = Blocked(by_address, limits_.failures_per_address, now);
    const auto n = Blocked(by_name, limits_.failures_per_name, now);
    if (a || n) return std::max(a.value_or(seconds(0)), n.value_or(seconds(0)));
    ++by_address.in_flight;
    ++by_name.in_flight;
    by_address.begun = by_name.begun = now;
    return std::nullopt;
}

void SignInThrottle::EndLogin(std::string_view address, std::string_view username, bool succeeded,
                              Clock::time_point now) {
    const std::string key = AddressKey(address);
    const std::string pair = PairKey(key, username);
    std::lock_guard lock(mutex_);
    End(per_address_[key], !succeeded, limits_.failures_per_address, now);
    if (succeeded) {
        per_name_.Erase(pair);
    } else {
        End(per_name_[pair], true, limits_.failures_per_name, now);
    }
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
