#pragma once
// The connection caps and the client-address bookkeeping behind them: every
// live connection counts under its client address until one of its requests
// passes the token guard, then under its account, so one address (or, behind
// a proxy, one forwarded client) and one account each hold only so many.
// A trusted proxy's connection counts under no address until its first head
// names the client. Refusals are logged at most once a second per key.
//
// Thread-safe: every member may be called from any thread (one lock inside).
// Free of Beast: the caller hands in what it read from the connection.
#include "http/client_address.h"
#include "http/lru_map.h"
#include "larkhome/common/asio.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace larkhome::server::http {

struct Connection;  // http/beast_access.h

struct ConnectionCapLimits {
    std::size_t per_address = 0;  // 0 = no cap
    std::size_t per_account = 0;  // 0 = no cap
};

class ConnectionCaps {
public:
    ConnectionCaps(ConnectionCapLimits limits, TrustedProxies trusted);

    // Whether `peer` is a trusted proxy whose X-Forwarded-For names the client.
    bool ViaProxy(const asio::ip::address& peer) const;

    // Files a new connection from `peer`, counted under `address` unless it
    // comes through a trusted proxy (or `address` is empty). false, logged
    // and not filed, when that address holds its share already.
    bool Admit(const std::shared_ptr<Connection>& c, const asio::ip::address& peer,
               const std::string& address, bool via_proxy);

    // A request on a trusted proxy's connection counts under the client
    // address its X-Forwarded-For (every field joined by commas) names.
    struct Forwarded {
        std::string address;
        bool admitted = true;  // false: that address holds its share (logged)
    };
    // nullopt when the connection is not filed (nothing changes then).
    std::optional<Forwarded> CountForwardedClient(const Connection* c, std::string_view forwarded_for);

    // The connection counts under the account from now on; false (logged,
    // and counted as before) when the account holds its share already.
    bool CountAccount(const Connection* c, std::uint64_t user_id);

    // Gives up the connection's place; harmless when not filed.
    void Release(const Connection* c);
    // The live connections, for a stop.
    std::vector<std::shared_ptr<Connection>> Snapshot() const;

private:
    struct Live {
        std::weak_ptr<Connection> connection;
        asio::ip::address peer;
        std::string counted;  // a key of `held_`; "" = not counted
    };

    // Counts the connection under `key` from now on; false (and counted as
    // before) when `key` holds `cap` connections already.
    bool Recount(const Connection* c, const std::string& key, std::size_t cap);
    void LogRefusal(const std::string& key, std::string_view what, std::size_t cap);

    const ConnectionCapLimits limits_;
    const TrustedProxies trusted_;
    mutable std::mutex mu_;
    std::unordered_map<const Connection*, Live> live_;
    std::unordered_map<std::string, std::size_t> held_;
    // When a refusal was last logged, per key: at most one line a second each.
    LruMap<std::string, std::chrono::steady_clock::time_point> refusal_logged_{4096};
};

}  // namespace larkhome::server::http
