#pragma once
// A count of bytes the relay may hold at once, shared by every tunnel and
// request, that coroutines wait on when it is spent. Two live in the broker:
// the desktops' answers held for phones, and the tunnel messages being read.
//
// The second is shared out by account: while accounts wait, the one holding
// least goes first, and one that waits within its fair share (the capacity
// over the accounts holding or waiting) may have the messages of accounts
// holding more than theirs cut, so no account keeps another waiting for long.
#include "larkhome/common/async_queue.h"
#include "larkhome/common/asio.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace larkhome::server::tunnel {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
public:
    using Duration = std::chrono::steady_clock::duration;

    static std::shared_ptr<ByteBudget> Create(std::size_t capacity);
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    std::size_t capacity() const { return capacity_; }
    // Bytes taken and not yet given back (may pass the capacity after Take).
    std::size_t used() const;
    // Bytes given back since the budget was made (only ever grows).
    std::uint64_t released() const { return released_.load(std::memory_order_relaxed); }

    // Any thread, never waits: takes `bytes` when they fit under the capacity.
    bool TryTake(std::size_t bytes);
    // Any thread: takes `bytes` whether they fit or not (a share the caller is owed).
    void Take(std::size_t bytes);
    // Any thread: gives bytes back and wakes every waiter.
    void Give(std::size_t bytes);

    // The same by account. TryTakeFor takes `bytes` when they fit and no other
    // waiting account holds less than `account`; never waits.
    bool TryTakeFor(std::uint64_t account, std::size_t bytes);
    void TakeFor(std::uint64_t account, std::size_t bytes);
    void GiveFor(std::uint64_t account, std::size_t bytes);
    // Bytes the account holds.
    [[nodiscard]] std::size_t HeldBy(std::uint64_t account) const;

    // The account has a message waiting for room (it counts in the shares) while the object lives.
    class Waiting {
    public:
        Waiting(ByteBudget& budget, std::uint64_t account);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        ByteBudget& budget_;
        const std::uint64_t account_;
    };

    // Any thread: when `account`, holding `wanted` more, would be within its fair share, has
    // messages of the accounts holding more than theirs cut (each cut once, largest first until
    // the account is within its share once they are gone). The number of messages cut.
    std::size_t CutOverShares(std::uint64_t account, std::size_t wanted);

    // A mark of the budget's state; Wait returns at once when it has changed since.
    std::uint64_t Mark() const;
    // Waits until bytes are given back after `mark` was read, or `limit` passes.
    // The caller tests its own condition again afterwards. Never throws.
    asio::awaitable<void> Wait(std::uint64_t mark, Duration limit);

private:
    friend class BudgetShare;

    struct Account {
        std::size_t held = 0;
        std::size_t waiting = 0;  // messages waiting for room
    };
    // A message being read that may be cut to make room.
    struct Cuttable {
        std::uint64_t account = 0;
        std::size_t bytes = 0;
        std::function<void()> cut;
        bool cut_asked = false;
    };

    explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}
    // Under the lock: the account's entry goes once it holds nothing and waits for nothing.
    void ForgetIfIdle(std::map<std::uint64_t, Account>::iterator it);
    void Released(std::size_t bytes, std::vector<std::shared_ptr<AsyncQueue<char>>>& wake);
    std::uint64_t AddCuttable(std::uint64_t account, std::size_t bytes, std::function<void()> cut);
    void ResizeCuttable(std::uint64_t ticket, std::size_t bytes);
    void RemoveCuttable(std::uint64_t ticket);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::uint64_t changes_ = 0;  // bumped by every Give
    std::atomic<std::uint64_t> released_{0};
    // One wake-up queue per waiting coroutine.
    std::vector<std::shared_ptr<AsyncQueue<char>>> waiters_;
    // Accounts holding bytes taken for them or waiting for some.
    std::map<std::uint64_t, Account> accounts_;
    std::map<std::uint64_t, Cuttable> cuttable_;  // by ticket
    std::uint64_t next_ticket_ = 1;
};

// Bytes taken from a budget for one holder (a relayed request, a message),
// given back when the share goes. The holder's own count, when there is one,
// tells how much it holds.
class BudgetShare {
public:
    BudgetShare() = default;
    // Owns `bytes` the caller has taken from `budget` already.
    BudgetShare(std::shared_ptr<ByteBudget> budget, std::shared_ptr<std::atomic<std::size_t>> holder,
                std::size_t bytes);
    // An empty share of an account, which grows with TryGrow and Grow.
    BudgetShare(std::shared_ptr<ByteBudget> budget, std::uint64_t account);
    ~BudgetShare() { Release(); }
    BudgetShare(BudgetShare&& other) noexcept { *this = std::move(other); }
    BudgetShare& operator=(BudgetShare&& other) noexcept;
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    [[nodiscard]] std::size_t bytes() const { return bytes_; }
    [[nodiscard]] bool budgeted() const { return budget_ != nullptr; }
    // Takes `more` bytes from the budget, fitting or not, into this share.
    void Grow(std::size_t more);
    // Takes `more` bytes as the budget's TryTakeFor does; false (nothing taken) when they do not fit.
    bool TryGrow(std::size_t more);
    // An account's share: until Settle, the budget may call `cut` (any thread, once) to have the
    // share's holder end early and give it back.
    void AllowCut(std::function<void()> cut);
    void Settle();
    // Gives the bytes back now (also done by the destructor).
    void Release();

private:
    std::shared_ptr<ByteBudget> budget_;
    std::shared_ptr<std::atomic<std::size_t>> holder_;
    std::optional<std::uint64_t> account_;
    std::uint64_t ticket_ = 0;  // while it may be cut
    std::size_t bytes_ = 0;
};

}  // namespace larkhome::server::tunnel
