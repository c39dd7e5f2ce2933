/*
 * Limits how many chunks streams may hold and keeps each stream's queued chunks. ChunkBudget
 * either grants places at once or files a waiter, and each release serves the line again, waking
 * the streams it granted. ChunkPlaces holds a granted batch and hands it out as one FlowTicket per
 * chunk; whichever of them is destroyed returns its share to both the window and the budget.
 * StreamControl's abort drops queued chunks and closes the queues on which its tasks wait.
 */
#include "tunnel/stream_control.h"

#include <algorithm>

namespace larkhome::tunnel {

// ---- ChunkBudget -------------------------------------------------------------------------------

std::shared_ptr<ChunkBudget> ChunkBudget::create(std::size_t places) {
    return std::shared_ptr<ChunkBudget>(new ChunkBudget(std::max<std::size_t>(places, 1)));
}

std::vector<std::shared_ptr<AsyncQueue<char>>> ChunkBudget::grant_locked() {
    std::vector<std::shared_ptr<AsyncQueue<char>>> wake;
    // Strictly in order: a batch that does not fit yet keeps the ones behind it waiting, so the
    // first in line is never passed over by smaller asks.
    while (!waiters_.empty() && in_use_ + waiters_.begin()->second->count <= places_) {
        Waiter& first = *waiters_.begin()->second;
        in_use_ += first.count;
        first.granted = true;
        wake.push_back(first.wake);
        waiters_.erase(waiters_.begin());
    }
    return wake;
}

ChunkBudget::Ask ChunkBudget::file(std::size_t count, std::uint64_t sent,
                                   const std::shared_ptr<AsyncQueue<char>>& wake,
                                   std::shared_ptr<Waiter>& waiter, Place& place) {
    std::lock_guard lock(mutex_);
    if (closed_ || wake->closed()) return Ask::Refused;
    // Free places are not enough while others wait: a newcomer taking them would jump the line.
    if (waiters_.empty() && in_use_ + count <= places_) {
        in_use_ += count;
        return Ask::Granted;
    }
    waiter = std::make_shared<Waiter>();
    waiter->count = count;
    waiter->wake = wake;
    // The cap makes all streams beyond kFavouredBytes equal in the first value, so the rising
    // order number decides among them and keeps every key distinct.
    place = Place{std::min(sent, kFavouredBytes), next_order_++};
    waiters_.emplace(place, waiter);
    return Ask::Waiting;
}

bool ChunkBudget::withdraw(const Place& place, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    // The grant flag is read under the lock that sets it. Either the waiter leaves the line
    // ungranted, or the caller learns that it must release the places.
    if (!waiter->granted) waiters_.erase(place);
    return waiter->granted;
}

asio::awaitable<bool> ChunkBudget::acquire(std::size_t count, std::uint64_t sent,
                                           std::shared_ptr<AsyncQueue<char>> wake) {
    // An ask larger than the whole budget could never fit and would block everyone behind it.
    count = std::clamp<std::size_t>(count, 1, places_);
    std::shared_ptr<Waiter> waiter;
    Place place;
    const Ask ask = file(count, sent, wake, waiter, place);
    if (ask != Ask::Waiting) co_return ask == Ask::Granted;
    // A grant pushes one token; the stream's abort closes the queue.
    const auto token = co_await wake->pop();
    if (token) co_return true;
    // Granted as the stream was aborted: nobody will use the places.
    if (withdraw(place, waiter)) release(count);
    co_return false;
}

void ChunkBudget::release(std::size_t count) {
    std::vector<std::shared_ptr<AsyncQueue<char>>> wake;
    {
        std::lock_guard lock(mutex_);
        // Capped so that the unsigned count cannot wrap below zero.
        in_use_ -= std::min(count, in_use_);
        wake = grant_locked();
    }
    // Signalled after unlocking, so a woken stream does not run into a lock held here.
    for (auto& signal : wake) signal->try_push('g');
}

void ChunkBudget::close() {
    WaiterMap unserved;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Waiters leave the map ungranted, so a woken acquire finds nothing to release and returns
        // false.
        unserved.swap(waiters_);
        spare_.clear();
    }
    for (auto& [place, waiter] : unserved) waiter->wake->close();
}

std::string ChunkBudget::take_buffer() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
}

void ChunkBudget::give_back(std::string buffer) {
    std::lock_guard lock(mutex_);
    if (closed_ || spare_.size() >= kSpareBuffers) return;
    spare_.push_back(std::move(buffer));
}

void ChunkBudget::drop_spares() {
    // Declared before the lock and so destroyed after it: the buffers are freed with the mutex
    // already unlocked.
    std::vector<std::string> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(spare_);
}

std::size_t ChunkBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::size_t ChunkBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

// ---- tickets and places ------------------------------------------------------------------------

FlowTicket::FlowTicket(const std::shared_ptr<StreamControl>& control, std::shared_ptr<ChunkBudget> budget)
    : control_(control), window_(control->window()), budget_(std::move(budget)) {}

FlowTicket::~FlowTicket() {
    window_->try_pop();
    budget_->release(1);
}

ChunkPlaces::~ChunkPlaces() {
    if (count_ == 0) return;
    for (std::size_t i = 0; i < count_; ++i) control_->window()->try_pop();
    budget_->release(count_);
}

std::unique_ptr<FlowTicket> ChunkPlaces::take() {
    if (count_ == 0) return nullptr;
    // The place moves from the batch to the ticket. Of four places with three taken, the batch's
    // destructor returns one and the tickets return the rest.
    --count_;
    return std::make_unique<FlowTicket>(control_, budget_);
}

// ---- StreamControl -----------------------------------------------------------------------------

void StreamControl::abort() {
    std::deque<Outgoing> dropped;  // their tickets give their places back outside the lock
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the swap, so no chunk can slip in after the queue was
        // emptied.
        aborted_ = true;
        dropped.swap(chunks_);
    }
    window_->close();  // wakes a task waiting for room
    turn_->close();    // and one waiting for its turn
    credit_.close();   // and one waiting for the relay's allowance
}

bool StreamControl::enqueue(Outgoing chunk, bool* first) {
    std::lock_guard lock(mutex_);
    *first = false;
    if (aborted_) return false;
    chunks_.push_back(std::move(chunk));
    // The flag stays set while the writer has the stream in its turn, so later chunks report false
    // in first.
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
    // Cleared under the lock that saw the queue empty. A chunk arriving next then counts as first
    // and announces the stream again; otherwise it could lie unsent.
    if (!*more) scheduled_ = false;
    return next;
}

}  // namespace larkhome::tunnel
