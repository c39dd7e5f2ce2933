#pragma once
// Flow control of one relayed stream: how many bytes of its range the desktop may send. The
// relay lets a desktop run ahead of its phone by one window and allows more as the phone takes
// bytes ("stream_credit"), so a phone that stops reading stops its own stream at the desktop,
// and nothing else: the tunnel's read loop never waits for it and no chunk is dropped. What is
// allowed and has not arrived yet is taken from the reply budget beforehand; when the budget is
// short the window shrinks, down to one chunk at a time for a stream that holds nothing.
// A desktop that sends past what it was allowed (one that knows no credit) is served as before:
// its answers wait for room like any other reply.
#include "tunnel/byte_budget.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace larkhome::server::tunnel {

class StreamFlow {
public:
    // Bytes of one "stream_data" chunk at most: the unit of every allowance.
    static constexpr std::uint64_t kChunk = 64 * 1024;

    // `window`: how far the desktop may run ahead of the phone (at least one chunk).
    StreamFlow(std::shared_ptr<ByteBudget> budget, std::size_t window);
    ~StreamFlow();
    StreamFlow(const StreamFlow&) = delete;
    StreamFlow& operator=(const StreamFlow&) = delete;

    // Handler, before the stream request goes out: the first allowance (never 0) for a range
    // of `length` bytes (0: of unknown length, up to the end of the desktop's file).
    std::uint64_t Start(std::uint64_t length);
    // Handler, once `written` bytes went to the phone: a larger allowance to announce, when one
    // is due. `drained`: the handler holds none of the stream's answers.
    std::optional<std::uint64_t> Grant(std::uint64_t written, bool drained);
    // Read loop: an answer carrying `data` bytes of the file, which holds `bytes` in memory,
    // arrived. The part of `bytes` reserved for it already (the caller takes the rest from the
    // budget itself); nullopt when the stream is not under flow control (any more): a desktop
    // that sent past its allowance is left to the ordinary way from then on.
    std::optional<std::size_t> Arrive(std::size_t data, std::size_t bytes);
    // No more allowances; what was reserved goes back to the budget.
    void Stop();

    [[nodiscard]] bool on() const;
    [[nodiscard]] std::uint64_t allowed() const;

private:
    // Called with the lock held: raises the allowance toward `target` as far as the budget lets.
    std::optional<std::uint64_t> RaiseLocked(std::uint64_t target, bool drained);

    const std::shared_ptr<ByteBudget> budget_;
    const std::uint64_t window_;
    mutable std::mutex mutex_;
    bool on_ = false;
    std::uint64_t length_ = 0;    // 0: unknown
    std::uint64_t allowed_ = 0;   // bytes of the range the desktop may have sent in all
    std::uint64_t received_ = 0;  // bytes of the range that arrived
    std::size_t reserved_ = 0;    // budget taken for answers allowed and not arrived yet
};

}  // namespace larkhome::server::tunnel
