#pragma once
// A small stand-in for the relay server's tunnel endpoint on 127.0.0.1: it accepts (or
// refuses) WebSocket upgrades, records every message the desktop sends and lets a test send
// messages, close frames or drop the connection.
#include "larkhome/common/tunnel_message.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace larkhome::test {

class FakeRelay {
public:
    enum class Mode { Accept, Refuse401, Refuse404, Silent };

    explicit FakeRelay(Mode mode = Mode::Accept);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string url() const;  // "http://127.0.0.1:<port>"
    void set_mode(Mode mode);
    void set_auto_pong(bool on);

    // Upgrade requests seen so far (accepted or refused).
    [[nodiscard]] int handshakes() const;
    [[nodiscard]] bool wait_handshakes(int count, std::chrono::milliseconds timeout) const;
    [[nodiscard]] std::string last_target() const;
    [[nodiscard]] std::string last_authorization() const;

    // The next message the desktop sent (over any connection), in arrival order.
    std::optional<TunnelMessage> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next message of `type`, skipping others (pings included).
    std::optional<TunnelMessage> next_of(const std::string& type,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Messages of one request until "stream_end"/"stream_error" (or the timeout).
    std::vector<TunnelMessage> collect_stream(const std::string& request_id,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void clear_received();

    // To the newest accepted connection.
    void send(const TunnelMessage& message);
    void send_raw(std::string text);
    void send_close();
    void drop();
    // Stops (false) or resumes reading what the desktop sends, as a relay that falls behind:
    // the desktop's writes then wait on the socket. The read under way finishes first.
    void set_reading(bool on);
    [[nodiscard]] bool connected() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace larkhome::test
