#include "tunnel/send_queue.h"

#include <chrono>

namespace larkhome::tunnel {

namespace {
// How often a pusher waiting for room in the session's budget looks whether its stream was
// aborted meanwhile (an abort closes the stream's window, but not the budget).
constexpr auto kAbortCheck = std::chrono::milliseconds(200);
}  // namespace

std::shared_ptr<SendQueue> SendQueue::create(std::size_t chunk_budget) {
    return std::shared_ptr<SendQueue>(new SendQueue(chunk_budget));
}

SendQueue::SendQueue(std::size_t chunk_budget)
    : budget_(AsyncQueue<char>::create(chunk_budget)) {}

bool SendQueue::push(Outgoing item) { return inbox_->try_push(Entry{std::move(item)}); }

asio::awaitable<bool> SendQueue::push_chunk(TunnelMessage chunk,
                                            std::shared_ptr<StreamControl> control) {
    // First a place in the stream's own window, then one in the session's budget; the ticket
    // gives both back once the writer has let go of the chunk.
    // An abort closes the window, so the wait for its room needs no timer: a stream of one
    // big download waits there once per chunk.
    if (control->aborted()) co_return false;
    QueueStatus room = co_await control->window()->push_for('c', AsyncQueue<char>::Duration::max());
    if (room != QueueStatus::Ok || control->aborted()) co_return false;
    room = QueueStatus::Timeout;
    while (room == QueueStatus::Timeout && !control->aborted())
        room = co_await budget_->push_for('c', kAbortCheck);
    if (room != QueueStatus::Ok) {
        control->window()->try_pop();
        co_return false;
    }
    Outgoing item;
    item.ticket = std::make_unique<FlowTicket>(control, budget_);
    if (control->aborted()) co_return false;
    item.message = std::move(chunk);
    bool first = false;
    if (!control->enqueue(std::move(item), &first)) co_return false;
    if (first && !inbox_->try_push(Entry{control})) co_return false;
    co_return true;
}

bool SendQueue::push_after_chunks(TunnelMessage message,
                                  const std::shared_ptr<StreamControl>& control) {
    Outgoing item;
    item.message = std::move(message);
    bool first = false;
    if (!control->enqueue(std::move(item), &first)) return false;
    return !first || inbox_->try_push(Entry{control});
}

std::optional<Outgoing> SendQueue::next_chunk() {
    while (!turns_.empty()) {
        std::shared_ptr<StreamControl> control = std::move(turns_.front());
        turns_.pop_front();
        bool more = false;
        std::optional<Outgoing> chunk = control->dequeue(&more);
        if (more) turns_.push_back(control);
        if (chunk) return chunk;
    }
    return std::nullopt;
}

asio::awaitable<std::optional<Outgoing>> SendQueue::next() {
    for (;;) {
        if (inbox_->closed()) co_return std::nullopt;
        while (auto entry = inbox_->try_pop()) {
            if (auto* item = std::get_if<Outgoing>(&*entry)) co_return std::move(*item);
            turns_.push_back(std::move(std::get<std::shared_ptr<StreamControl>>(*entry)));
        }
        if (auto chunk = next_chunk()) co_return chunk;
        auto entry = co_await inbox_->pop();
        if (!entry) co_return std::nullopt;
        if (auto* item = std::get_if<Outgoing>(&*entry)) co_return std::move(*item);
        turns_.push_back(std::move(std::get<std::shared_ptr<StreamControl>>(*entry)));
    }
}

void SendQueue::close() {
    inbox_->close();
    inbox_->clear();
    budget_->close();
}

}  // namespace larkhome::tunnel
