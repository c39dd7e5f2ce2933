#pragma once
// Loopback servers for the account client's tests: a stub that answers each connection with
// canned bytes (or never), recording what it received, and the real relay server process.
#include "larkhome/testing/files.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace larkhome::account::test {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

inline int listen_loopback(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

inline std::uint16_t free_port() {
    std::uint16_t port = 0;
    const int fd = listen_loopback(&port);
    ::close(fd);
    return port;
}

// Answers every connection with `reply` after reading the request (head and its body). An
// empty reply means: read, then keep the connection open without a word until stopped.
class StubServer {
public:
    explicit StubServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = listen_loopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~StubServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_.load(); }

private:
    bool wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    void run() {
        while (wait_readable(fd_)) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            std::string request = read_request(c);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            if (reply_.empty()) {
                while (!stop_) std::this_thread::sleep_for(10ms);
            } else {
                (void)!::write(c, reply_.data(), reply_.size());
            }
            ::close(c);
        }
    }
    std::string read_request(int c) {
        std::string data;
        char buf[4096];
        while (wait_readable(c)) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            const auto head_end = data.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            std::size_t length = 0;
            const auto cl = data.find("Content-Length: ");
            if (cl != std::string::npos && cl < head_end) length = std::stoul(data.substr(cl + 16));
            if (data.size() >= head_end + 4 + length) break;
        }
        return data;
    }

    std::string reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

inline std::string http_reply(int status, const std::string& reason, const std::string& type,
                              const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The real relay server on a loopback port with its own SQLite file.
class RelayServer {
public:
    RelayServer() : port_(free_port()) {
        platform::SpawnOptions options;
        options.program = LARKHOME_SERVER_BINARY;
        options.env = {{"PORT", std::to_string(port_)}, {"USE_SQLITE", "1"},
                       {"SQLITE_PATH", (dir_.path() / "relay.db").string()},
                       {"JWT_SECRET", "account-test-secret"}, {"PG_DSN", ""}};
        options.working_dir = dir_.path();
        std::error_code ec;
        log_ = platform::open_append(dir_.path() / "server.log", ec);
        options.stdout_fd = log_.get();
        options.stderr_fd = log_.get();
        auto child = platform::ChildProcess::spawn(options);
        if (!child) {
            ADD_FAILURE() << child.error();
            return;
        }
        child_ = std::move(child).value();
        ready_ = eventually([&] { return platform::tcp_probe("127.0.0.1", port_, 200ms); });
    }
    ~RelayServer() {
        if (child_ && child_->valid()) child_->kill_and_reap();
    }
    bool ready() const { return ready_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return larkhome::testing::read_file(dir_.path() / "server.log"); }

private:
    larkhome::testing::TempDir dir_{"lh-account-relay"};
    std::uint16_t port_;
    platform::UniqueFd log_;
    std::optional<platform::ChildProcess> child_;
    bool ready_ = false;
};

}  // namespace larkhome::account::test
