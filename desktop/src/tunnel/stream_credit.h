#pragma once
// What the relay lets one stream send: the bytes of its range the desktop may have sent in all.
// The relay allows more as its phone takes the bytes, so while a phone does not read its stream
// waits here, holding no buffer and no place in the session's budget, and the other streams of
// the session go on. A relay that sets no allowance (an older one) gets the file as fast as the
// session can send it.
#include "larkhome/common/async_queue.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace larkhome::tunnel {

class StreamCredit {
public:
    StreamCredit() = default;
    StreamCredit(const StreamCredit&) = delete;
    StreamCredit& operator=(const StreamCredit&) = delete;

    // Raises the allowance to `allowed` bytes in all (a smaller one changes nothing; 0 or less
    // is no allowance) and wakes the waiting stream. From the first allowance on, the stream is
    // limited.
    void allow(std::int64_t allowed);
    // Waits until a stream that has sent `sent` bytes may send more: the bytes it may send now
    // (kUnlimited without an allowance); 0 once closed.
    asio::awaitable<std::uint64_t> wait(std::uint64_t sent);
    // Ends every wait (the stream was aborted).
    void close();

    static constexpr std::uint64_t kUnlimited = UINT64_MAX;

private:
    // What may be sent now beyond `sent`: 0 when nothing (or closed).
    std::uint64_t room(std::uint64_t sent) const;

    mutable std::mutex mutex_;
    bool limited_ = false;
    std::uint64_t allowed_ = 0;
    std::shared_ptr<AsyncQueue<char>> wake_ = AsyncQueue<char>::create(1);
};

}  // namespace larkhome::tunnel
