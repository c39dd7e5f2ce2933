#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace larkhome::platform {

// Tries a TCP connection to a literal IPv4 or IPv6 address and closes it at once.
// True when the connection was accepted within `timeout`.
bool tcp_probe(const std::string& ip_literal, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace larkhome::platform
