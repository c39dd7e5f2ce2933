#include "tunnel/stream_control.h"

namespace larkhome::tunnel {

FlowTicket::FlowTicket(const std::shared_ptr<StreamControl>& control,
                       std::shared_ptr<AsyncQueue<char>> budget)
    : control_(control), window_(control->window()), budget_(std::move(budget)) {}

FlowTicket::~FlowTicket() {
    window_->try_pop();
    if (budget_) budget_->try_pop();
}

void StreamControl::abort() {
    std::deque<Outgoing> dropped;  // their tickets give their places back outside the lock
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        dropped.swap(chunks_);
        spare_.clear();
    }
    window_->close();  // wakes a task waiting for room
}

bool StreamControl::enqueue(Outgoing chunk, bool* first) {
    std::lock_guard lock(mutex_);
    *first = false;
    if (aborted_) return false;
    chunks_.push_back(std::move(chunk));
    if (!scheduled_) {
        scheduled_ = true;
        *first = true;
    }
    return true;
}

std::optional<Outgoing> StreamControl::dequeue(bool* more) {
    std::optional<Outgoing> next;
    std::lock_guard lock(mutex_);
    *more = false;
    if (!chunks_.empty()) {
        next.emplace(std::move(chunks_.front()));
        chunks_.pop_front();
    }
    *more = !chunks_.empty();
    if (!*more) scheduled_ = false;
    return next;
}

std::string StreamControl::take_buffer() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
}

void StreamControl::give_back(std::string buffer) {
    std::lock_guard lock(mutex_);
    if (aborted_ || spare_.size() >= kStreamBatchChunks) return;
    spare_.push_back(std::move(buffer));
}

}  // namespace larkhome::tunnel
