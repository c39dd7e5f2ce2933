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

asio::awaitable<bool> OutSender::send_chunk(TunnelMessage message,
                                            std::shared_ptr<StreamControl> control) const {
    if (!queue_) co_return false;
    co_return co_await queue_->push_chunk(std::move(message), std::move(control));
}

}  // namespace larkhome::tunnel
