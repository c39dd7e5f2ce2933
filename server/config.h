#pragma once
// Relay configuration: environment variables only.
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

// PUBLIC_BASE_URL trimmed of white space and of every trailing "/"; the build's
// public endpoint when that leaves nothing. Read on every call.
std::string PublicBaseURL();

}  // namespace larkhome::server
