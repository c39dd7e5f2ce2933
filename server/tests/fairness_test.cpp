// The pure decisions behind the relay's fairness rules: which address a
// request comes from behind trusted proxies, when sign-in attempts must wait,
// and the bounded map that remembers strangers.
#include "config.h"
#include "http/client_address.h"
#include "http/lru_map.h"
#include "middleware/sign_in_throttle.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

using namespace larkhome;
using namespace larkhome::server;
using namespace std::chrono_literals;

namespace {

// make_address throws on text it cannot read, so a typing error in a case table fails the test
// instead of comparing some default address.
asio::ip::address Address(const char* text) { return asio::ip::make_address(text); }

// Commas, spaces and mixtures of both separate the entries. An unreadable entry is set aside in
// input order and does not stop the others from taking effect.
TEST(TrustedProxies, ReadsAddressesAndNetworksAndListsWhatItCannotRead) {
    std::vector<std::string> rejected;
    const auto trusted = http::TrustedProxies::Parse(
        " 127.0.0.1, 10.0.0.0/8  fd00::/8,::1 proxy 300.1.1.1 10.0.0.0/40", &rejected);
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},       {"127.0.0.2", false},   {"10.200.3.4", true}, {"11.0.0.1", false},
        {"fd12:3456::1", true},    {"fe80::1", false},     {"::1", true},        {"::ffff:127.0.0.1", true},
        {"::ffff:10.1.1.1", true}, {"192.168.1.1", false},
    };
    for (const auto& [address, want] : cases) EXPECT_EQ(trusted.Contains(Address(address)), want) << address;
    // 300 does not fit in an IPv4 octet, and an IPv4 prefix has at most 32 bits, so /40 is
    // refused.
    EXPECT_EQ(rejected, (std::vector<std::string>{"proxy", "300.1.1.1", "10.0.0.0/40"}));
    EXPECT_TRUE(http::TrustedProxies::Parse("").empty());
}

TEST(TrustedProxies, NamesTheNetworksThatTakeInThePublic) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"10.0.0.0/8 172.16.0.0/12 127.0.0.1 fc00::/7 ::1", {}},
        {"0.0.0.0/0", {"0.0.0.0/0"}},
        {"1.0.0.0/7, 10.0.0.0/8", {"0.0.0.0/7"}},
        {"::/0", {"::/0"}},
        {"2000::/3 fd00::/8", {"2000::/3"}},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(http::TrustedProxies::Parse(text).TooWide(), want) << text;
}

TEST(TrustedProxies, LocalAndPrivatePeersAreTold) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},    {"127.9.9.9", true},       {"10.1.2.3", true},
        {"172.16.0.1", true},   {"172.31.255.255", true},  {"172.32.0.1", false},
        {"192.168.1.1", true},  {"169.254.1.1", true},     {"203.0.113.7", false},
        {"::1", true},          {"fd12::1", true},         {"fe80::1", true},
        {"2001:db8::1", false}, {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},
    };
    for (const auto& [address, want] : cases)
        EXPECT_EQ(http::IsLocalOrPrivate(Address(address)), want) << address;
}

TEST(ClientAddress, TheRightMostUntrustedHopBehindATrustedPeer) {
    const auto trusted = http::TrustedProxies::Parse("127.0.0.1 10.0.0.0/8");
    struct Case {
        const char* peer;
        const char* forwarded_for;
        const char* want;
    };
    // The header counts only when the peer itself is trusted. An unreadable hop met before a
    // client is found falls back to the peer's address. Results carry no port, and IPv4 in IPv6
    // form comes out as plain IPv4.
    const Case cases[] = {
        {"127.0.0.1", "", "127.0.0.1"},                         // no header: the proxy itself
        {"127.0.0.1", "203.0.113.7", "203.0.113.7"},            // one hop
        {"127.0.0.1", "1.2.3.4, 203.0.113.7", "203.0.113.7"},   // the left one may be forged
        {"127.0.0.1", "203.0.113.7, 10.1.1.1", "203.0.113.7"},  // two trusted hops
        {"127.0.0.1", "10.2.2.2,10.1.1.1", "10.2.2.2"},         // all trusted: the left-most
        {"127.0.0.1", "junk, 203.0.113.7", "203.0.113.7"},      // junk left of the client is never read
        {"127.0.0.1", "203.0.113.7, junk", "127.0.0.1"},        // junk where the client should be
        {"127.0.0.1", "203.0.113.7:5555", "203.0.113.7"},       // with a port
        {"127.0.0.1", "[2001:db8::7]:443", "2001:db8::7"},
        {"127.0.0.1", "2001:db8::8", "2001:db8::8"},
        {"127.0.0.1", "::ffff:203.0.113.9", "203.0.113.9"},
        {"192.0.2.1", "203.0.113.7", "192.0.2.1"},  // a peer that is no proxy
        {"::ffff:192.0.2.1", "203.0.113.7", "192.0.2.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::ClientAddress(Address(c.peer), c.forwarded_for, trusted).to_string(), c.want)
            << c.peer << " / " << c.forwarded_for;
    // No proxies configured: the header is never read.
    EXPECT_EQ(http::ClientAddress(Address("127.0.0.1"), "203.0.113.7", {}).to_string(), "127.0.0.1");
}

TEST(LruMap, ForgetsTheLeastRecentlyUsedWhenFull) {
    http::LruMap<std::string, int> map(2);
    map["a"] = 1;
    map["b"] = 2;
    map["a"] += 10;  // "a" is now the most recent
    map["c"] = 3;    // evicts "b"
    EXPECT_EQ(map.size(), 2u);
    // Find gives a null pointer for a missing key, so this has to hold before the next line
    // dereferences it.
    ASSERT_NE(map.Find("a"), nullptr);
    EXPECT_EQ(*map.Find("a"), 11);
    // Looking up a missing key must not insert it: after "a" is erased below, the size is 1, which
    // leaves room for "c" alone.
    EXPECT_EQ(map.Find("b"), nullptr);
    map.Erase("a");
    EXPECT_EQ(map.Find("a"), nullptr);
    EXPECT_EQ(map.size(), 1u);
}

// A scripted timeline of sign-in attempts against one throttle.
struct Step {
    // Printed when a step fails, to tell the rows apart.
    const char* what;
    std::chrono::seconds at;  // since the start
    const char* address;
    const char* name;
    // Passed to EndLogin only if the attempt goes on; an attempt that must wait never gets its
    // password checked.
    bool right_password;
    std::optional<std::chrono::seconds> wait;  // the wait the attempt meets; nullopt = it goes on
};

// The fifth failure, at 4 s, locks the pair of name and address for 60 s, so an attempt at 5 s has
// 59 s to wait. The failure at 64 s doubles the lock to 120 s, which leaves 119 s at 65 s and ends
// at 184 s. The success at that moment clears the count, so the failure after it locks nothing.
TEST(SignInThrottle, FailuresPerNameAndAddressWaitLongerEachTimeAndASuccessResets) {
    middleware::SignInThrottle throttle;
    const auto start = middleware::SignInThrottle::Clock::now();
    const Step steps[] = {
        {"1st wrong", 0s, "192.0.2.1", "ann", false, std::nullopt},
        {"2nd wrong", 1s, "192.0.2.1", "ann", false, std::nullopt},
        {"3rd wrong", 2s, "192.0.2.1", "ann", false, std::nullopt},
        {"4th wrong", 3s, "192.0.2.1", "ann", false, std::nullopt},
        {"5th wrong", 4s, "192.0.2.1", "ann", false, std::nullopt},
        {"locked for a minute", 5s, "192.0.2.1", "ann", true, 59s},
        {"another address is never locked", 5s, "192.0.2.2", "ann", true, std::nullopt},
        {"another name from the same address", 6s, "192.0.2.1", "bob", false, std::nullopt},
        {"after the wait, one more try", 64s, "192.0.2.1", "ann", false, std::nullopt},
        {"which doubles the wait", 65s, "192.0.2.1", "ann", false, 119s},
        {"after it, the right password", 184s, "192.0.2.1", "ann", true, std::nullopt},
        {"starts afresh", 185s, "192.0.2.1", "ann", false, std::nullopt},
        {"an IPv6 home counts as its /64", 190s, "2001:db8:1:2::5", "cat", false, std::nullopt},
    };
    for (const auto& s : steps) {
        const auto now = start + s.at;
        const auto wait = throttle.BeginLogin(s.address, s.name, now);
        EXPECT_EQ(wait, s.wait) << s.what;
        // BeginLogin without a wait opens a check that EndLogin must close with the same address
        // and name. A refused attempt opened nothing and must not be closed.
        if (!wait) throttle.EndLogin(s.address, s.name, s.right_password, now);
    }
    // Four more failures of "cat" from another address of the same /64 lock it.
    for (int i = 0; i < 4; ++i) {
        // With the failure at 190 s from the table, these at 191 to 194 s make five.
        const auto now = start + 191s + std::chrono::seconds(i);
        ASSERT_FALSE(throttle.BeginLogin("2001:db8:1:2::99", "cat", now)) << i;
        throttle.EndLogin("2001:db8:1:2::99", "cat", false, now);
    }
    // This address shares the first 64 bits with the failing ones and is locked as well;
    // 2001:db8:1:3::1 lies in the next /64 and is free.
    EXPECT_TRUE(throttle.BeginLogin("2001:db8:1:2:ffff::1", "cat", start + 196s));
    EXPECT_FALSE(throttle.BeginLogin("2001:db8:1:3::1", "cat", start + 196s));
}

TEST(SignInThrottle, TheWaitStopsGrowingAtFifteenMinutesAndOldFailuresAreForgotten) {
    middleware::SignInThrottle throttle;
    auto now = middleware::SignInThrottle::Clock::now();
    // Captures now by reference, so each call fails at the current time of the scripted clock. It
    // also expects that the attempt is let through.
    auto fail = [&] {
        EXPECT_FALSE(throttle.BeginLogin("192.0.2.1", "ann", now));
        throttle.EndLogin("192.0.2.1", "ann", false, now);
    };
    for (int i = 0; i < 4; ++i) fail();
    now += 16min;  // four failures, then a long pause: forgotten
    for (int i = 0; i < 4; ++i) fail();
    // Had the four failures from before the pause still counted, the name would be locked by now.
    // Being let through shows that the count started again.
    EXPECT_FALSE(throttle.BeginLogin("192.0.2.1", "ann", now));
    throttle.EndLogin("192.0.2.1", "ann", false, now);  // the fifth in a row
    std::vector<long long> waits;
    // Each round reads the wait, moves the clock by exactly that much and fails once more, which
    // sets the next wait. Doubling gives 60, 120, 240 and 480; the next would be 960 and is cut to
    // 900, where it stays.
    for (int i = 0; i < 6; ++i) {
        const auto wait = throttle.BeginLogin("192.0.2.1", "ann", now);
        ASSERT_TRUE(wait);
        waits.push_back(wait->count());
        now += *wait;
        fail();
    }
    EXPECT_EQ(waits, (std::vector<long long>{60, 120, 240, 480, 900, 900}));
}

// One failure each for twenty names from 192.0.2.1: the address's whole share.
void FailTwentyNames(middleware::SignInThrottle& throttle,
                     middleware::SignInThrottle::Clock::time_point now) {
    // Each name fails only once, far from the five failures that lock a name, so a wait met
    // afterwards comes from the address's own count.
    for (int i = 0; i < 20; ++i) {
        const std::string name = "name" + std::to_string(i);
        ASSERT_FALSE(throttle.BeginLogin("192.0.2.1", name, now)) << i;
        throttle.EndLogin("192.0.2.1", name, false, now);
    }
}

TEST(SignInThrottle, ParallelGuessesCannotSlipPastTheLimitWhileTheyAreChecked) {
    middleware::SignInThrottle throttle;
    const auto now = middleware::SignInThrottle::Clock::now();
    // One check of a name from an address at a time: the others wait for their turn.
    int let_through = 0;
    // Calling BeginLogin without EndLogin stands for checks that are still running. The first call
    // takes the turn for "ann" and the other 49 are told to wait for it.
    for (int i = 0; i < 50; ++i) {
        const auto wait = throttle.BeginLogin("192.0.2.1", "ann", now);
        if (!wait) {
            ++let_through;
        } else {
            EXPECT_EQ(*wait, middleware::SignInThrottle::kWaitForTurn);
        }
    }
    EXPECT_EQ(let_through, 1);
    // Each turn that ends in a failure lets the next one go, until the fifth locks the name.
    for (int i = 0; i < 4; ++i) {
        throttle.EndLogin("192.0.2.1", "ann", false, now);
        ASSERT_FALSE(throttle.BeginLogin("192.0.2.1", "ann", now)) << i;
    }
    throttle.EndLogin("192.0.2.1", "ann", false, now);
    EXPECT_EQ(throttle.BeginLogin("192.0.2.1", "ann", now), 60s);
    // Over many names, the checks under way never outnumber the failures the address has left.
    for (int i = 0; i < 15; ++i) ASSERT_FALSE(throttle.BeginLogin("192.0.2.1", "n" + std::to_string(i), now));
    // The address has 5 failures out of 20, and the checks of n0 to n14 hold the other 15 places.
    // The answer is to wait for a turn, not 60 s, because those checks may still succeed.
    EXPECT_EQ(throttle.BeginLogin("192.0.2.1", "one-more", now), middleware::SignInThrottle::kWaitForTurn);
    throttle.EndLogin("192.0.2.1", "n0", true, now);  // a success gives its place back
    EXPECT_FALSE(throttle.BeginLogin("192.0.2.1", "one-more", now));
}

TEST(SignInThrottle, AnAttemptRefusedBeforeItsCheckLeavesNothingAndLongNamesStaySmall) {
    middleware::SignInThrottle throttle;
    const auto now = middleware::SignInThrottle::Clock::now();
    FailTwentyNames(throttle, now);
    // The address has used up its share, so the thousand attempts below are refused before any
    // check. The count of pairs must not move, or refused attempts with made-up names could grow
    // the memory.
    const std::size_t pairs = throttle.RememberedPairs();
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(throttle.BeginLogin("192.0.2.1", std::string(8000, 'x') + std::to_string(i), now));
    EXPECT_EQ(throttle.RememberedPairs(), pairs);
    EXPECT_EQ(throttle.RememberedAddresses(), 1u);

    // Names an account can have are kept as they are; longer ones by a short form of their own.
    const std::string longest(128, 'a');
    const struct {
        std::string name;
        bool kept_whole;
    } cases[] = {{"ann", true}, {longest, true}, {longest + "a", false}, {std::string(8000, 'b'), false}};
    std::set<std::string> keys;
    for (const auto& c : cases) {
        // Up to 128 characters the name appears whole in the key; from 129 on a short form
        // replaces it, which keeps the key within 192 characters however long the name is.
        const std::string key = middleware::SignInThrottle::PairKey("192.0.2.1", c.name);
        EXPECT_EQ(key.find(c.name) != std::string::npos, c.kept_whole) << c.name.size();
        EXPECT_LE(key.size(), 192u) << c.name.size();
        keys.insert(key);
    }
    // All four keys differ, so the short form of 129 letters does not collide with the key of the
    // 128-letter name.
    EXPECT_EQ(keys.size(), std::size(cases));
    // A shortened name must still be counted per address, as an ordinary one is.
    EXPECT_NE(middleware::SignInThrottle::PairKey("192.0.2.1", std::string(200, 'c')),
              middleware::SignInThrottle::PairKey("192.0.2.2", std::string(200, 'c')));
}

TEST(SignInThrottle, SprayingManyNamesMeetsTheAddressLimit) {
    middleware::SignInThrottle throttle;
    const auto now = middleware::SignInThrottle::Clock::now();
    FailTwentyNames(throttle, now);
    // "someone-else" has no failure of its own and still waits, because the limit counts failures
    // over all names from one address. The same name from a second address goes through.
    EXPECT_EQ(throttle.BeginLogin("192.0.2.1", "someone-else", now), 60s);
    EXPECT_FALSE(throttle.BeginLogin("192.0.2.2", "someone-else", now));
}

TEST(SignInThrottle, RegistrationsFollowASteadyRatePerAddress) {
    // The whole hourly allowance can be used at once; after that, places come back at 3600 s / 3 =
    // 1200 s each. After 20 minutes exactly one is back, so the second attempt at that time has to
    // wait again.
    middleware::SignInThrottle throttle({.registrations_per_hour = 3});
    auto now = middleware::SignInThrottle::Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(throttle.BeginRegistration("192.0.2.1", now)) << i;
    EXPECT_EQ(throttle.BeginRegistration("192.0.2.1", now), 1200s);  // one every 20 minutes
    EXPECT_FALSE(throttle.BeginRegistration("192.0.2.2", now));
    now += 20min;
    EXPECT_FALSE(throttle.BeginRegistration("192.0.2.1", now));
    EXPECT_TRUE(throttle.BeginRegistration("192.0.2.1", now));

    // Zero switches the limit off instead of refusing every registration.
    middleware::SignInThrottle unlimited({.registrations_per_hour = 0});
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(unlimited.BeginRegistration("192.0.2.1", now));
}

TEST(SignInThrottle, RemembersOnlySoManyAddresses) {
    // Only the number of remembered entries is changed; the login limits keep their defaults, so
    // five failures still lock the name.
    middleware::SignInThrottle throttle({.remembered = 8});
    const auto now = middleware::SignInThrottle::Clock::now();
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(throttle.BeginLogin("192.0.2.1", "ann", now));
        throttle.EndLogin("192.0.2.1", "ann", false, now);
    }
    EXPECT_TRUE(throttle.BeginLogin("192.0.2.1", "ann", now));
    // Eight other addresses later the oldest entries make room: the memory stays bounded.
    for (int i = 0; i < 8; ++i) {
        const std::string address = "198.51.100." + std::to_string(i);
        ASSERT_FALSE(throttle.BeginLogin(address, "ann", now)) << i;
        throttle.EndLogin(address, "ann", false, now);
    }
    // The lock lives in the remembered entry, so it goes when that entry is evicted.
    EXPECT_FALSE(throttle.BeginLogin("192.0.2.1", "ann", now));
    // An IPv6 address is cut to its first four groups, while an IPv4 address is kept whole.
    EXPECT_EQ(middleware::SignInThrottle::AddressKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(middleware::SignInThrottle::AddressKey("192.0.2.1"), "192.0.2.1");
}

TEST(Config, FairnessSettings) {
    const std::map<std::string, std::string> values{{"MAX_CONNECTIONS_PER_ACCOUNT", "12"},
                                                    {"REGISTRATIONS_PER_ADDRESS_PER_HOUR", "0"},
                                                    {"TRUSTED_PROXIES", "127.0.0.1, nope"}};
    // ReadConfig takes its settings from a lookup function, so the test needs no environment
    // variables. A name missing from the map yields empty text, which counts as not set.
    const RelayConfig set = ReadConfig([&](const char* name) {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    });
    EXPECT_EQ(set.limits.max_connections_per_account, 12u);
    // A written 0 is a value of its own and must not be replaced by the default of 10.
    EXPECT_EQ(set.limits.registrations_per_hour, 0u);
    EXPECT_TRUE(set.limits.trusted_proxies.Contains(Address("127.0.0.1")));
    EXPECT_EQ(set.limits.unreadable_proxies, (std::vector<std::string>{"nope"}));
    const RelayConfig defaults = ReadConfig([](const char*) { return std::string(); });
    EXPECT_EQ(defaults.limits.max_connections_per_address, 64u);
    EXPECT_EQ(defaults.limits.max_connections_per_account, 256u);
    EXPECT_EQ(defaults.limits.registrations_per_hour, 10u);
    EXPECT_TRUE(defaults.limits.trusted_proxies.empty());
}

}  // namespace
