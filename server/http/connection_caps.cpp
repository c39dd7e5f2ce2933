/*
 * Keeps two tables under one lock: the live connections, and how many of them count under each
 * key. A connection is filed on arrival, may move to another key once its forwarded client or its
 * account is known, and gives its count back on release. The two tables must change together, or a
 * key would stay full after its connections ended.
 */
#include "http/connection_caps.h"

#include "http/log_text.h"

#include <spdlog/spdlog.h>

#include <utility>

namespace larkhome::server::http {

namespace {

// The prefix keeps accounts apart from the addresses that share `held_` with them.
std::string AccountKey(std::uint64_t user_id) { return "account:" + std::to_string(user_id); }

}  // namespace

ConnectionCaps::ConnectionCaps(ConnectionCapLimits limits, TrustedProxies trusted)
    : limits_(limits), trusted_(std::move(trusted)) {}

bool ConnectionCaps::ViaProxy(const asio::ip::address& peer) const {
    return !trusted_.empty() && trusted_.Contains(peer);
}

bool ConnectionCaps::Admit(const std::shared_ptr<Connection>& c, const asio::ip::address& peer,
                           const std::string& address, bool via_proxy) {
    std::string key = via_proxy ? std::string() : address;
    {
        std::lock_guard lock(mu_);
        bool full = false;
        if (!key.empty()) {
            auto it = held_.find(key);
            full = limits_.per_address > 0 && it != held_.end() && it->second >= limits_.per_address;
            if (!full) ++held_[key];
        }
        if (!full) {
            live_.emplace(c.get(), Live{c, peer, std::move(key)});
            return true;
        }
    }
    // Called after the lock is given up, as LogRefusal takes `mu_` itself.
    LogRefusal(address, address, limits_.per_address);
    return false;
}

std::optional<ConnectionCaps::Forwarded> ConnectionCaps::CountForwardedClient(
    const Connection* c, std::string_view forwarded_for) {
    asio::ip::address peer;
    {
        std::lock_guard lock(mu_);
        auto entry = live_.find(c);
        if (entry == live_.end()) return std::nullopt;
        // Copied out so that the header is parsed without the lock; Recount looks the connection
        // up again, since it may be released in between.
        peer = entry->second.peer;
    }
    Forwarded client;
    client.address = ClientAddress(peer, forwarded_for, trusted_).to_string();
    client.admitted = Recount(c, client.address, limits_.per_address);
    if (!client.admitted) LogRefusal(client.address, client.address, limits_.per_address);
    return client;
}

bool ConnectionCaps::CountAccount(const Connection* c, std::uint64_t user_id) {
    const std::string key = AccountKey(user_id);
    if (Recount(c, key, limits_.per_account)) return true;
    LogRefusal(key, "UserID=" + std::to_string(user_id), limits_.per_account);
    return false;
}

bool ConnectionCaps::Recount(const Connection* c, const std::string& key, std::size_t cap) {
    std::lock_guard lock(mu_);
    auto entry = live_.find(c);
    // A connection already under this key must pass here: at a full cap its own place would
    // otherwise get it refused.
    if (entry == live_.end() || entry->second.counted == key) return true;
    std::size_t& now = held_[key];
    if (cap > 0 && now >= cap) {
        if (now == 0) held_.erase(key);
        return false;
    }
    ++now;
    // The old place is given up only after the new one is won, so a refusal leaves the count as it
    // was. An uncounted connection has the key "", which is never in `held_`.
    if (auto old = held_.find(entry->second.counted); old != held_.end() && --old->second == 0)
        held_.erase(old);
    entry->second.counted = key;
    return true;
}

void ConnectionCaps::LogRefusal(const std::string& key, std::string_view what, std::size_t cap) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu_);
        auto& last = refusal_logged_[key];
        if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(1)) return;
        last = now;
    }
    spdlog::warn("🚫 连接数已达上限，已拒绝: {} (上限 {})", LogText(what), cap);
}

void ConnectionCaps::Release(const Connection* c) {
    std::lock_guard lock(mu_);
    auto entry = live_.find(c);
    if (entry == live_.end()) return;
    if (auto it = held_.find(entry->second.counted); it != held_.end() && --it->second == 0) held_.erase(it);
    live_.erase(entry);
}

std::vector<std::shared_ptr<Connection>> ConnectionCaps::Snapshot() const {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(mu_);
    out.reserve(live_.size());
    for (const auto& [raw, entry] : live_)
        if (auto c = entry.connection.lock()) out.push_back(std::move(c));
    return out;
}

}  // namespace larkhome::server::http
