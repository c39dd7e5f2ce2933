#pragma once
// Loopback sockets for tests: free ports, listening and connecting, plain POSIX (no Asio).
#include <chrono>
#include <cstdint>
#include <string>

namespace larkhome::testing {

// A port on 127.0.0.1 that was free a moment ago (the kernel's pick).
std::uint16_t free_port();

// A listening socket on 127.0.0.1 at a port of the kernel's choice, written to `port`; -1 on failure.
int listen_loopback(std::uint16_t* port, int backlog = 16);

// A blocking connection to 127.0.0.1:port from the loopback address `from` (e.g. "127.0.0.2";
// empty: any), with send and receive time-outs; -1 when it cannot connect. A receive buffer
// size > 0 is set before connecting (a client that reads slowly).
int connect_loopback(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(30),
                     const std::string& from = {}, int receive_buffer = 0);

// Whether something accepts connections on 127.0.0.1:port.
bool port_answers(std::uint16_t port);

}  // namespace larkhome::testing
