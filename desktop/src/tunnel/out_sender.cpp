/*
 * Passes replies, closing messages and stream chunks on to the session's shared queue. A sender
 * made without a queue behaves like one whose queue is closed: sends give false and a reservation
 * gives nothing. For file data the order is reserve_chunks first, then send_chunk with the places
 * it returned.
 */
#include "tunnel/out_sender.h"

namespace larkhome::tunnel {

bool OutSender::send(TunnelMessage message) const {
    if (!queue_) return false;
    Outgoing item;
    item.message = std::move(message);
    return queue_->push(std::move(item));
}

bool OutSender::send_text(std::string text) const {
    if (!queue_) return false;
    Outgoing item;
    item.text = std::move(text);
    return queue_->push(std::move(item));
}

bool OutSender::send_after_chunks(TunnelMessage message,
                                  const std::shared_ptr<StreamControl>& control) const {
    return queue_ && queue_->push_after_chunks(std::move(message), control);
}

asio::awaitable<std::optional<ChunkPlaces>> OutSender::reserve_chunks(std::shared_ptr<StreamControl> control,
                                                                      std::size_t count,
                                                                      std::uint64_t sent) const {
    if (!queue_) co_return std::nullopt;
    auto op = queue_->reserve(std::move(control), count, sent);
    co_return co_await std::move(op);
}

bool OutSender::send_chunk(TunnelMessage message, const std::shared_ptr<StreamControl>& control,
                           ChunkPlaces& places) const {
    // Without a queue the places are left untouched, and their own destructor returns them.
    return queue_ && queue_->push_chunk(std::move(message), control, places);
}

}  // namespace larkhome::tunnel
