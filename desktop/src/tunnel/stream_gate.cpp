/*
 * Limits how many streams run at once and how many queue behind them. A stream joins, awaits
 * turn() on the Place it receives and destroys it when finished; the destructor calls leave(),
 * which promotes the head of the line and wakes it through its queue. The count, the line and the
 * places' states share one mutex, and wake-ups go out after it is released.
 */
#include "tunnel/stream_gate.h"

#include <algorithm>
#include <vector>

namespace larkhome::tunnel {

std::shared_ptr<StreamGate> StreamGate::create(std::size_t running, std::size_t waiting) {
    return std::shared_ptr<StreamGate>(new StreamGate(std::max<std::size_t>(running, 1), waiting));
}

std::unique_ptr<StreamGate::Place> StreamGate::join(std::shared_ptr<AsyncQueue<char>> wake) {
    std::unique_ptr<Place> place(new Place(shared_from_this(), std::move(wake)));
    std::lock_guard lock(mutex_);
    if (!closed_ && running_ < running_limit_ && line_.empty()) {
        ++running_;
        place->state_ = Place::State::Running;
    } else if (!closed_ && line_.size() < waiting_limit_) {
        // With limits of 2 running and 3 waiting, joins three to five land here and a sixth gets
        // null. The iterator lets leave() remove a place from mid-line.
        place->in_line_ = line_.insert(line_.end(), place.get());
    } else {
        place->gate_.reset();  // refused: it has nothing to give back
    }
    return place->gate_ ? std::move(place) : nullptr;
}

void StreamGate::leave(Place& place) {
    std::vector<std::shared_ptr<AsyncQueue<char>>> woken;
    {
        std::lock_guard lock(mutex_);
        if (place.state_ == Place::State::Waiting) {
            // After close() the line is already cleared, so the stored iterator must not be used.
            if (!closed_) line_.erase(place.in_line_);
            return;
        }
        --running_;
        while (running_ < running_limit_ && !line_.empty()) {
            Place* next = line_.front();
            line_.pop_front();
            next->state_ = Place::State::Running;
            ++running_;
            // Copied under the lock, because the place itself may be destroyed once it is
            // released.
            woken.push_back(next->wake_);
        }
    }
    // A stream aborted meanwhile finds its wake-up closed and gives the place back itself.
    for (auto& wake : woken) wake->try_push('t');
}

void StreamGate::close() {
    std::vector<std::shared_ptr<AsyncQueue<char>>> unserved;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (Place* place : line_) unserved.push_back(place->wake_);
        line_.clear();
    }
    for (auto& wake : unserved) wake->close();
}

std::size_t StreamGate::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t StreamGate::waiting() const {
    std::lock_guard lock(mutex_);
    return line_.size();
}

StreamGate::Place::~Place() {
    if (gate_) gate_->leave(*this);
}

asio::awaitable<bool> StreamGate::Place::turn() {
    bool running = false;
    {
        std::lock_guard lock(gate_->mutex_);
        // Promotion may have come before this call, so the state is checked before waiting.
        running = state_ == State::Running;
    }
    if (!running) running = (co_await wake_->pop()).has_value();
    // An abort that came with the turn still wins: no file is opened for it.
    co_return running && !wake_->closed();
}

}  // namespace larkhome::tunnel
