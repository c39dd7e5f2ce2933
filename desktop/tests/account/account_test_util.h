/*
 * Gives the account client's tests two HTTP peers on 127.0.0.1. StubServer listens before its
 * constructor returns and serves connections one after another on a single thread of its own; the
 * test reads what arrived through a mutex and an atomic counter, and the destructor raises a stop
 * flag that the thread's waits check. http_reply makes the bytes a stub is usually given.
 * RelayServer prepares a temporary folder and an environment, starts the process with them and
 * waits for it in its constructor, so a test asserts ready() first and prints log() if that fails.
 */
#pragma once
// Loopback servers for the account client's tests: a stub that answers each connection with
// canned bytes (or never), recording what it received, and the real relay server process.
#include "larkhome/testing/files.h"
#include "larkhome/testing/net.h"
#include "larkhome/testing/relay_process.h"
#include "larkhome/testing/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace larkhome::account::test {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
    return larkhome::testing::eventually(condition, timeout);
}

using larkhome::testing::free_port;
using larkhome::testing::listen_loopback;

// Answers every connection with `reply` after reading the request (head and its body). An
// empty reply means: read, then keep the connection open without a word until stopped.
class StubServer {
public:
    // The socket listens and port_ is filled in before the thread starts, so base() is valid at
    // once and an early client waits in the backlog instead of being refused.
    explicit StubServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = listen_loopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    // The flag comes first, or join would wait forever; the socket is closed last because the
    // thread polls it until it ends.
    ~StubServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Counted at accept, before the request is read, so it can run ahead of requests().size().
    [[nodiscard]] int connections() const { return connections_.load(); }

private:
    // Waits in slices of 20 ms so that a stop is noticed soon; false means stopped, not timed out.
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
            // A silent stub holds this one connection until the stop and accepts no other.
            if (reply_.empty()) {
                while (!stop_) std::this_thread::sleep_for(10ms);
            } else {
                (void)!::write(c, reply_.data(), reply_.size());
            }
            ::close(c);
        }
    }
    // Reads until the head and its declared body are in. With the blank line found at 100 and a
    // Content-Length of 20, it stops at 124 bytes; without that header the head is enough. A peer
    // that closes early yields what had arrived.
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
    // `extra` adds to the relay's environment (its limits, say).
    explicit RelayServer(const std::vector<std::pair<std::string, std::string>>& extra = {})
        : relay_({LARKHOME_SERVER_BINARY, dir_.path(), environment(dir_.path(), extra), 0, "server.log"}),
          ready_(relay_.wait_ready()) {}
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(relay_.port()); }
    [[nodiscard]] std::string log() const { return relay_.log(); }

private:
    static std::vector<std::pair<std::string, std::string>> environment(
        const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& extra) {
        std::vector<std::pair<std::string, std::string>> env = {{"USE_SQLITE", "1"},
                                                                {"SQLITE_PATH", (dir / "relay.db").string()},
                                                                {"JWT_SECRET", "account-test-secret"}};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Declared before relay_, whose initialiser uses its path; destruction runs the other way, so
    // the process object goes before its folder.
    larkhome::testing::TempDir dir_{"lh-account-relay"};
    larkhome::testing::RelayProcess relay_;
    bool ready_ = false;
};

}  // namespace larkhome::account::test
