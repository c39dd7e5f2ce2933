#pragma once
// Relay configuration: environment variables only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkhome::server {

// Value of an environment variable, "" when unset.
std::string Env(const char* name);

// PORT as the listen address: "8099" when unset or empty, ":" put in front
// unless it already begins with one.
std::string ListenAddressFromPort(std::string_view port);

struct HostPort {
    std::string host;  // "" = every interface
    std::uint16_t port = 0;
};
// Parses "[host]:port"; nullopt when malformed.
std::optional<HostPort> ParseListenAddress(std::string_view address);

// What one client may cost the relay, and how long a stop may take. Read once
// at start-up (see the README's table); a missing, empty or unreadable value
// keeps the default.
struct RelayLimits {
    std::chrono::milliseconds read_timeout{30'000};   // READ_TIMEOUT_MS: a request head or ordinary body
    std::chrono::milliseconds write_timeout{30'000};  // WRITE_TIMEOUT_MS: a client taking no bytes
    std::size_t max_connections_per_address = 64;     // MAX_CONNECTIONS_PER_ADDRESS (0 = no cap)
    std::chrono::milliseconds shutdown_grace{5'000};  // SHUTDOWN_GRACE_MS: requests in flight at a stop
};
RelayLimits RelayLimitsFromEnvironment();

// PUBLIC_BASE_URL trimmed of white space and of every trailing "/"; the build's
// public endpoint when that leaves nothing. Read on every call.
std::string PublicBaseURL();

}  // namespace larkhome::server
