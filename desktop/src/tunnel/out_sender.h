#pragma once
// What the handlers hold to answer the relay: a sender on the session's SendQueue. Copies are
// cheap; sending never waits. A stream reserves places for its chunks first, which waits for
// room in its window and its turn in the session's budget.
#include "larkhome/common/asio.h"
#include "larkhome/common/tunnel_message.h"
#include "tunnel/send_queue.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace larkhome::tunnel {

class OutSender {
public:
    OutSender() = default;
    explicit OutSender(std::shared_ptr<SendQueue> queue) : queue_(std::move(queue)) {}

    // False when the queue is closed (the message is dropped). A reply to a tunnel that has gone
    // has no one to tell, so callers may ignore it.
    bool send(TunnelMessage message) const;  // NOLINT(modernize-use-nodiscard): see above
    bool send_text(std::string text) const;  // NOLINT(modernize-use-nodiscard): as send
    // A stream's last message, sent after all of its chunks. False when the queue is closed or
    // the stream was aborted.
    bool send_after_chunks(  // NOLINT(modernize-use-nodiscard): as send
        TunnelMessage message, const std::shared_ptr<StreamControl>& control) const;
    // Places for the stream's next `count` chunks; nothing when the queue is closed or the
    // stream was aborted (SendQueue::reserve).
    [[nodiscard]] asio::awaitable<std::optional<ChunkPlaces>> reserve_chunks(
        std::shared_ptr<StreamControl> control, std::size_t count, std::uint64_t sent) const;
    // Never waits. False when the queue is closed, the stream was aborted or no place is left.
    bool send_chunk(TunnelMessage message, const std::shared_ptr<StreamControl>& control,
                    ChunkPlaces& places) const;

private:
    std::shared_ptr<SendQueue> queue_;
};

}  // namespace larkhome::tunnel
