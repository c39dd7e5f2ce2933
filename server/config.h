#pragma once
// The relay's configuration record: every setting of the process, read once
// from the environment in main (see the README's table). Nothing else in the
// relay reads the environment; tests build the record directly.
#include "database/db.h"
#include "http/client_address.h"
#include "tunnel/tunnel_timings.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::server {

// PORT as the listen address: "8099" when unset or empty, ":" put in front
// unless it already begins with one.
std::string ListenAddressFromPort(std::string_view port);

struct HostPort {
    std::string host;  // "" = every interface
    std::uint16_t port = 0;
};
// Parses "[host]:port"; nullopt when malformed.
std::optional<HostPort> ParseListenAddress(std::string_view address);

// "http://host:port" of the relay listening on `listen_address` (PORT's form)
// narrowed to `listen_host` (LISTEN_HOST): the listen host, 127.0.0.1 for every
// interface; port 8099 when the address names none.
std::string LocalBaseURL(std::string_view listen_address, std::string_view listen_host);

// What one client may cost the relay, and how long a stop may take.
struct RelayLimits {
    std::chrono::milliseconds read_timeout{30'000};   // READ_TIMEOUT_MS: a request head or ordinary body
    std::chrono::milliseconds write_timeout{30'000};  // WRITE_TIMEOUT_MS: a client taking no bytes
    // MAX_CONNECTIONS_PER_ADDRESS: connections one client address may hold
    // before they show a valid token (0 = no cap).
    std::size_t max_connections_per_address = 64;
    // MAX_CONNECTIONS_PER_ACCOUNT: connections (tunnels, requests) past the
    // token guard one account may hold (0 = no cap).
    std::size_t max_connections_per_account = 256;
    // TRUSTED_PROXIES: reverse proxies whose X-Forwarded-For names the client.
    http::TrustedProxies trusted_proxies;
    std::vector<std::string> unreadable_proxies;  // entries of TRUSTED_PROXIES skipped
    std::vector<std::string> wide_proxies;        // networks of TRUSTED_PROXIES that take in the public
    // REGISTRATIONS_PER_ADDRESS_PER_HOUR: accounts one address may create (0 = no limit).
    std::size_t registrations_per_hour = 10;
    std::chrono::milliseconds shutdown_grace{5'000};  // SHUTDOWN_GRACE_MS: requests in flight at a stop
};

struct RelayConfig {
    std::string listen_address = ":8099";  // PORT, as ListenAddressFromPort gives it
    std::string listen_host;               // LISTEN_HOST: "" = every interface
    // USE_SQLITE, PG_DSN, PG_PASSWORD, SQLITE_PATH, SNOWFLAKE_NODE_ID.
    database::DBConfig database;
    // JWT_SECRET's bytes; "" = a generated key kept beside the SQLite file.
    std::string jwt_secret;
    // PUBLIC_BASE_URL without white space and trailing "/"; when that leaves
    // nothing, LocalBaseURL of the listen address.
    std::string public_base_url;
    RelayLimits limits;
    // TUNNEL_WRITE_TIMEOUT_MS, TUNNEL_QUEUE_FULL_WAIT_MS, STREAM_IDLE_TIMEOUT_MS,
    // LYRIC_TIMEOUT_MS, UPLOAD_ANSWER_TIMEOUT_MS, TUNNEL_REPLY_QUEUE, REPLY_BUDGET_MB.
    tunnel::TunnelTimings tunnel;
    // Threads of the blocking pool (SQL, bcrypt); 0 = max(8, 2 x cores). No variable.
    unsigned blocking_threads = 0;
    // LARKHOME_PARENT_PID: the desktop program that started this relay as its child, which the
    // relay outlives by no more than its graceful stop; 0 = none.
    std::uint64_t parent_pid = 0;
};

// A setting's text by its variable name; "" when unset (unset and empty mean the same).
using ConfigSource = std::function<std::string(const char* name)>;

// The record for these settings: a missing, empty or unreadable value keeps
// its default (a time must be 1 ms .. 24 h). Pure: reads only `source`.
RelayConfig ReadConfig(const ConfigSource& source);

// ReadConfig over the process environment. Called once, by main.
RelayConfig ConfigFromEnvironment();

}  // namespace larkhome::server
