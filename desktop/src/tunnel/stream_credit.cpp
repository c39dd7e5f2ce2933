#include "tunnel/stream_credit.h"

#include <algorithm>

namespace larkhome::tunnel {

void StreamCredit::allow(std::int64_t allowed) {
    if (allowed <= 0) return;
    {
        std::lock_guard lock(mutex_);
        limited_ = true;
        allowed_ = std::max(allowed_, static_cast<std::uint64_t>(allowed));
    }
    wake_->try_push('c');  // one token is enough: the stream looks again after any wake
}

std::uint64_t StreamCredit::room(std::uint64_t sent) const {
    std::lock_guard lock(mutex_);
    if (!limited_) return kUnlimited;
    return allowed_ > sent ? allowed_ - sent : 0;
}

asio::awaitable<std::uint64_t> StreamCredit::wait(std::uint64_t sent) {
    for (;;) {
        if (wake_->closed()) co_return 0;
        if (const std::uint64_t now = room(sent); now > 0) co_return now;
        // An allowance given after the look above left its token: the pop returns at once.
        if (!co_await wake_->pop()) co_return 0;
    }
}

void StreamCredit::close() { wake_->close(); }

}  // namespace larkhome::tunnel
