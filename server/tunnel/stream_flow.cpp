#include "tunnel/stream_flow.h"

#include <algorithm>
#include <utility>

namespace larkhome::server::tunnel {

StreamFlow::StreamFlow(std::shared_ptr<ByteBudget> budget, std::size_t window)
    : budget_(std::move(budget)), window_(std::max<std::uint64_t>(window / kChunk * kChunk, kChunk)) {}

StreamFlow::~StreamFlow() { Stop(); }

std::uint64_t StreamFlow::Start(std::uint64_t length) {
    std::lock_guard lock(mutex_);
    on_ = true;
    length_ = length;
    const std::uint64_t target = length_ > 0 ? std::min(window_, length_) : window_;
    (void)RaiseLocked(target, true);
    return allowed_;
}

std::optional<std::uint64_t> StreamFlow::Grant(std::uint64_t written, bool drained) {
    std::lock_guard lock(mutex_);
    if (!on_) return std::nullopt;
    // Whole chunks ahead of the phone, so a desktop that sends whole chunks keeps doing so.
    std::uint64_t target = (written + window_) / kChunk * kChunk;
    if (length_ > 0) target = std::min(target, length_);
    return RaiseLocked(target, drained);
}

std::optional<std::uint64_t> StreamFlow::RaiseLocked(std::uint64_t target, bool drained) {
    if (target <= allowed_) return std::nullopt;
    const std::uint64_t want = target - allowed_;
    // Nothing on its way and nothing held: without more the stream would stand still.
    const bool stalled = drained && allowed_ == received_;
    // A quarter of a window at a time (and the range's tail): a steady stream costs one small
    // message per quarter window, and its desktop never runs dry while the next one travels.
    if (want < window_ / 4 && target != length_ && !stalled) return std::nullopt;
    for (std::uint64_t step = want;;) {
        if (budget_->TryTake(step)) {
            reserved_ += step;
            allowed_ += step;
            return allowed_;
        }
        if (step <= kChunk) break;
        step = std::max(kChunk, step / 2 / kChunk * kChunk);
    }
    if (!stalled) return std::nullopt;  // asked again once the next answer is written
    // The budget is spent: a stream that holds nothing still moves, one chunk at a time.
    const std::uint64_t one = std::min(want, kChunk);
    budget_->Take(one);
    reserved_ += one;
    allowed_ += one;
    return allowed_;
}

std::optional<std::size_t> StreamFlow::Arrive(std::size_t data, std::size_t bytes) {
    std::size_t give_back = 0;
    {
        std::lock_guard lock(mutex_);
        if (!on_) return std::nullopt;
        if (received_ + data <= allowed_) {
            received_ += data;
            const std::size_t taken = std::min(reserved_, bytes);
            reserved_ -= taken;
            return taken;
        }
        on_ = false;
        give_back = std::exchange(reserved_, 0);
    }
    if (give_back > 0) budget_->Give(give_back);
    return std::nullopt;
}

void StreamFlow::Stop() {
    std::size_t give_back = 0;
    {
        std::lock_guard lock(mutex_);
        on_ = false;
        give_back = std::exchange(reserved_, 0);
    }
    if (give_back > 0) budget_->Give(give_back);
}

bool StreamFlow::on() const {
    std::lock_guard lock(mutex_);
    return on_;
}

std::uint64_t StreamFlow::allowed() const {
    std::lock_guard lock(mutex_);
    return allowed_;
}

}  // namespace larkhome::server::tunnel
