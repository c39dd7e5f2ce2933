/*
 * Merges whole messages and per-stream chunks into the single order in which the writer sends
 * them. The inbox carries messages and also streams that have just gained work; the chunks
 * themselves stay inside each StreamControl. The writer moves such streams into its own turn list
 * and takes one chunk from each in rotation. A chunk needs a place from reserve before push_chunk
 * accepts it.
 */
#include "tunnel/send_queue.h"

#include <algorithm>

namespace larkhome::tunnel {

std::shared_ptr<SendQueue> SendQueue::create(std::size_t chunk_budget) {
    return std::shared_ptr<SendQueue>(new SendQueue(chunk_budget));
}

SendQueue::SendQueue(std::size_t chunk_budget) : budget_(ChunkBudget::create(chunk_budget)) {}

bool SendQueue::push(Outgoing item) { return inbox_->try_push(Entry{std::move(item)}); }

asio::awaitable<std::optional<ChunkPlaces>> SendQueue::reserve(std::shared_ptr<StreamControl> control,
                                                               std::size_t count, std::uint64_t sent) {
    count = std::clamp<std::size_t>(count, 1, kStreamWindowChunks);
    // The window first: a stream whose own chunks are still queued waits there without
    // holding any of the session's places. An abort closes the window and the turn, so
    // neither wait needs a timer.
    std::size_t held = 0;
    while (held < count && !control->aborted()) {
        const QueueStatus room = co_await control->window()->push_for('c', AsyncQueue<char>::Duration::max());
        if (room != QueueStatus::Ok) break;
        ++held;
    }
    bool granted = false;
    if (held == count && !control->aborted()) {
        auto op = budget_->acquire(count, sent, control->turn());
        granted = co_await std::move(op);
    }
    if (!granted) {
        // Only window tokens need returning, as a refused acquire leaves no budget places held. If
        // an abort comes after two of three tokens, held is 2 and two are popped.
        for (std::size_t i = 0; i < held; ++i) control->window()->try_pop();
        co_return std::nullopt;
    }
    co_return std::optional<ChunkPlaces>(std::in_place, control, budget_, count);
}

bool SendQueue::push_chunk(TunnelMessage chunk, const std::shared_ptr<StreamControl>& control,
                           ChunkPlaces& places) {
    Outgoing item;
    // The item owns its place from here on: if the stream refuses it, destroying the item returns
    // the place.
    item.ticket = places.take();
    if (!item.ticket) return false;
    item.message = std::move(chunk);
    return enqueue_for(control, std::move(item));
}

bool SendQueue::push_after_chunks(TunnelMessage message, const std::shared_ptr<StreamControl>& control) {
    Outgoing item;
    item.message = std::move(message);
    return enqueue_for(control, std::move(item));
}

bool SendQueue::enqueue_for(const std::shared_ptr<StreamControl>& control, Outgoing item) {
    bool first = false;
    if (!control->enqueue(std::move(item), &first)) return false;
    // Only the item that finds the stream unscheduled announces it. Announcing every chunk would
    // list the stream several times and give it more than one turn per round.
    return !first || inbox_->try_push(Entry{control});
}

std::optional<Outgoing> SendQueue::next_chunk() {
    while (!turns_.empty()) {
        std::shared_ptr<StreamControl> control = std::move(turns_.front());
        turns_.pop_front();
        bool more = false;
        std::optional<Outgoing> chunk = control->dequeue(&more);
        // Back to the end of the line: with A holding two chunks and B one, the order is A, B, A.
        if (more) turns_.push_back(control);
        if (chunk) return chunk;
    }
    return std::nullopt;
}

asio::awaitable<std::optional<Outgoing>> SendQueue::next() {
    for (;;) {
        if (inbox_->closed()) co_return std::nullopt;
        // The inbox is emptied before any chunk is taken, so a reply overtakes file data that was
        // queued earlier.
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
    // Closing comes before clearing, so no push can land in the inbox after it was emptied.
    inbox_->close();
    inbox_->clear();
    budget_->close();
}

}  // namespace larkhome::tunnel
