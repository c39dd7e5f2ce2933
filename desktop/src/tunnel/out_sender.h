#pragma once
// What the handlers hold to answer the relay: a sender on the session's SendQueue. Copies are
// cheap; sending never waits, except a chunk, which waits for room in its stream's window.
#include "larkhome/common/asio.h"
#include "larkhome/common/tunnel_message.h"
#include "tunnel/send_queue.h"

#include <memory>
#include <string>

namespace larkhome::tunnel {

class OutSender {
public:
    OutSender() = default;
    explicit OutSender(std::shared_ptr<SendQueue> queue) : queue_(std::move(queue)) {}

    // False when the queue is closed (the message is dropped).
    bool send(TunnelMessage message) const;
    bool send_text(std::string text) const;
    // A stream's last message, sent after all of its chunks. False when the queue is closed or
    // the stream was aborted.
    bool send_after_chunks(TunnelMessage message, const std::shared_ptr<StreamControl>& control) const;
    // False when the queue is closed or the stream was aborted.
    asio::awaitable<bool> send_chunk(TunnelMessage message,
                                     std::shared_ptr<StreamControl> control) const;

private:
    std::shared_ptr<SendQueue> queue_;
};

}  // namespace larkhome::tunnel
