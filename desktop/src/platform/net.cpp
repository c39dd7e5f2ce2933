/*
 * Tests whether a numeric address accepts TCP connections, without any name lookup: a non-blocking
 * connect is started, poll waits for its outcome and SO_ERROR gives the verdict.
 */
#include "platform/net.h"

#include "platform/fs.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace larkhome::platform {

bool tcp_probe(const std::string& ip_literal, std::uint16_t port, std::chrono::milliseconds timeout) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_pton(AF_INET, ip_literal.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, ip_literal.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    UniqueFd sock(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return false;
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) return true;
    // EINPROGRESS means the handshake goes on in the background; any other error is final.
    if (errno != EINPROGRESS) return false;

    // The deadline is fixed once, so a wait restarted after EINTR gets only the time left instead
    // of the full timeout again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{sock.get(), POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // A refused connection makes the socket ready too, so readiness alone proves nothing:
        // SO_ERROR holds 0 after success and, for example, ECONNREFUSED after a refusal.
        int err = 0;
        socklen_t errlen = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &errlen) != 0) return false;
        return err == 0;
    }
}

}  // namespace larkhome::platform
