/*
 * Opens IPv4 loopback sockets for tests, either listening on a port the kernel picks or connecting
 * to a given one. A returned descriptor belongs to the caller, who must close it; each failure
 * after the socket is made closes it before returning -1. The two probes are built on these calls
 * and close what they open.
 */
#include "larkhome/testing/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace larkhome::testing {

int listen_loopback(std::uint16_t* port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The port stays 0, which asks the kernel to pick one at bind; getsockname then reads back
    // which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    if (port) *port = ntohs(addr.sin_port);
    return fd;
}

// The port is released before returning, so another process can take it before the caller does. 0
// means that no socket could be opened.
std::uint16_t free_port() {
    std::uint16_t port = 0;
    const int fd = listen_loopback(&port);
    if (fd >= 0) ::close(fd);
    return port;
}

int connect_loopback(std::uint16_t port, std::chrono::seconds timeout, const std::string& from,
                     int receive_buffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect because TCP agrees on window scaling during the handshake, based on the
    // buffer size.
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (!from.empty()) {
        // The local port is left at 0, so only the source address is fixed.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // These limits apply to later sends and receives, not to the connect above. A time-out of 0
    // means waiting without limit.
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

bool port_answers(std::uint16_t port) {
    const int fd = connect_loopback(port, std::chrono::seconds(2));
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace larkhome::testing
