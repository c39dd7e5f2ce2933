/*
 * Counts the bytes taken against a fixed capacity, keeps a tally by account beside that count, and
 * lets coroutines sleep until bytes come back. The order for a caller is Mark, then a try to take,
 * then Wait with that mark if the try was refused. BudgetShare ties taken bytes to an object's
 * life, and can file a callback through which CutOverShares asks the holder to end early. The
 * count, tallies, waiters and callbacks share mutex_; wake-ups and callbacks run only once it is
 * let go.
 */
#include "tunnel/byte_budget.h"

#include <algorithm>
#include <utility>

namespace larkhome::server::tunnel {

std::shared_ptr<ByteBudget> ByteBudget::Create(std::size_t capacity) {
    return std::shared_ptr<ByteBudget>(new ByteBudget(capacity));
}

std::size_t ByteBudget::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

bool ByteBudget::TryTake(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (used_ + bytes > capacity_) return false;
    used_ += bytes;
    return true;
}

void ByteBudget::Take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    used_ += bytes;
}

void ByteBudget::Give(std::size_t bytes) {
    // Filled under the lock but pushed to after it, so a woken coroutine does not run straight
    // into a mutex still held here. The shared pointers keep the queues alive even if their
    // waiters time out meanwhile.
    std::vector<std::shared_ptr<AsyncQueue<char>>> wake;
    {
        std::lock_guard lock(mutex_);
        Released(bytes, wake);
    }
    released_.fetch_add(bytes, std::memory_order_relaxed);
    for (auto& w : wake) w->try_push('g');
}

// Call with mutex_ held and `wake` empty, since the swap files whatever it contained as waiters.
// The clamp keeps the unsigned count from wrapping below zero, and the new value of changes_ makes
// a Wait with an older mark return at once.
void ByteBudget::Released(std::size_t bytes, std::vector<std::shared_ptr<AsyncQueue<char>>>& wake) {
    used_ -= std::min(bytes, used_);
    ++changes_;
    wake.swap(waiters_);
}

void ByteBudget::ForgetIfIdle(std::map<std::uint64_t, Account>::iterator it) {
    if (it->second.held == 0 && it->second.waiting == 0) accounts_.erase(it);
}

// Fitting is not enough: with a capacity of 100, an account holding 30 is refused 10 more while
// another waits holding 20. The one holding 20 passes this test, and so do accounts holding equal
// amounts, so two equals cannot block each other.
bool ByteBudget::TryTakeFor(std::uint64_t account, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (used_ + bytes > capacity_) return false;
    auto it = accounts_.find(account);
    const std::size_t held = it == accounts_.end() ? 0 : it->second.held;
    for (const auto& [other, state] : accounts_)
        if (other != account && state.waiting > 0 && state.held < held) return false;
    if (it == accounts_.end()) it = accounts_.emplace(account, Account{}).first;
    it->second.held += bytes;
    used_ += bytes;
    return true;
}

void ByteBudget::TakeFor(std::uint64_t account, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    accounts_[account].held += bytes;
    used_ += bytes;
}

// The account's tally and the total change under one lock, so no other thread sees one without the
// other. The entry may be erased here, which raises everyone else's fair share.
void ByteBudget::GiveFor(std::uint64_t account, std::size_t bytes) {
    std::vector<std::shared_ptr<AsyncQueue<char>>> wake;
    {
        std::lock_guard lock(mutex_);
        if (auto it = accounts_.find(account); it != accounts_.end()) {
            it->second.held -= std::min(bytes, it->second.held);
            ForgetIfIdle(it);
        }
        Released(bytes, wake);
    }
    released_.fetch_add(bytes, std::memory_order_relaxed);
    for (auto& w : wake) w->try_push('g');
}

std::size_t ByteBudget::HeldBy(std::uint64_t account) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(account);
    return it == accounts_.end() ? 0 : it->second.held;
}

// Creates the account's entry if it has none, so an account that holds nothing yet still counts in
// the divisor of CutOverShares and takes its turn in TryTakeFor.
ByteBudget::Waiting::Waiting(ByteBudget& budget, std::uint64_t account) : budget_(budget), account_(account) {
    std::lock_guard lock(budget_.mutex_);
    ++budget_.accounts_[account_].waiting;
}

ByteBudget::Waiting::~Waiting() {
    std::lock_guard lock(budget_.mutex_);
    auto it = budget_.accounts_.find(account_);
    if (it == budget_.accounts_.end()) return;
    --it->second.waiting;
    budget_.ForgetIfIdle(it);
}

// Example: the capacity is 100, account A holds 70 in messages of 40 and 30, and B waits for 20.
// Two accounts make the share 50; B's 0 + 20 is within it and A's 70 is over it. The 40 is cut
// first, which leaves 30, so the other message goes on and the result is 1.
std::size_t ByteBudget::CutOverShares(std::uint64_t account, std::size_t wanted) {
    std::vector<std::function<void()>> cuts;
    {
        std::lock_guard lock(mutex_);
        const std::size_t share = capacity_ / std::max<std::size_t>(accounts_.size(), 1);
        auto mine = accounts_.find(account);
        if ((mine == accounts_.end() ? 0 : mine->second.held) + wanted > share) return 0;
        for (const auto& [other, state] : accounts_) {
            if (other == account || state.held <= share) continue;
            // What this account holds once the cuts already asked for are done.
            std::size_t held = state.held;
            std::vector<Cuttable*> candidates;
            for (auto& [ticket, c] : cuttable_) {
                if (c.account != other) continue;
                // A message asked to end earlier still counts in `held` until its share is
                // released. Taking it off here keeps repeated calls from cutting more messages
                // than needed.
                if (c.cut_asked) {
                    held -= std::min(c.bytes, held);
                } else {
                    candidates.push_back(&c);
                }
            }
            std::sort(candidates.begin(), candidates.end(),
                      [](const Cuttable* a, const Cuttable* b) { return a->bytes > b->bytes; });
            for (Cuttable* c : candidates) {
                if (held <= share) break;
                c->cut_asked = true;
                // The callback is copied because its entry may be removed as soon as the lock is
                // freed. The pointers in `candidates` are good only under the lock.
                cuts.push_back(c->cut);
                held -= std::min(c->bytes, held);
            }
        }
    }
    // Called without the lock: a callback that gave its share back on the spot would come back to
    // this mutex through GiveFor.
    for (auto& cut : cuts) cut();
    return cuts.size();
}

std::uint64_t ByteBudget::AddCuttable(std::uint64_t account, std::size_t bytes, std::function<void()> cut) {
    std::lock_guard lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    cuttable_.emplace(ticket, Cuttable{account, bytes, std::move(cut)});
    return ticket;
}

void ByteBudget::ResizeCuttable(std::uint64_t ticket, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (auto it = cuttable_.find(ticket); it != cuttable_.end()) it->second.bytes = bytes;
}

void ByteBudget::RemoveCuttable(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    cuttable_.erase(ticket);
}

std::uint64_t ByteBudget::Mark() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

asio::awaitable<void> ByteBudget::Wait(std::uint64_t mark, Duration limit) {
    // Keeps the budget alive while the coroutine is suspended, even if its other owners let go.
    auto self = shared_from_this();
    auto wake = AsyncQueue<char>::create(1);
    {
        // Filed under the lock that Give takes: a give after `mark` either
        // shows in the count or finds this waiter.
        std::lock_guard lock(mutex_);
        if (changes_ != mark) co_return;
        waiters_.push_back(wake);
    }
    (void)co_await wake->pop(limit);
    // After a timeout the queue is still filed and has to be taken out; after a give, Released has
    // already emptied the list and this finds nothing.
    std::lock_guard lock(mutex_);
    std::erase(waiters_, wake);
}

BudgetShare::BudgetShare(std::shared_ptr<ByteBudget> budget, std::shared_ptr<std::atomic<std::size_t>> holder,
                         std::size_t bytes)
    : budget_(std::move(budget)), holder_(std::move(holder)), bytes_(bytes) {
    if (holder_) holder_->fetch_add(bytes_);
}

BudgetShare::BudgetShare(std::shared_ptr<ByteBudget> budget, std::uint64_t account)
    : budget_(std::move(budget)), account_(account) {}

// The old bytes go back before the new ones are adopted. The source is left with no bytes and no
// ticket, so its destructor gives nothing back a second time.
BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
        Release();
        budget_ = std::move(other.budget_);
        holder_ = std::move(other.holder_);
        account_ = std::exchange(other.account_, std::nullopt);
        ticket_ = std::exchange(other.ticket_, 0);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void BudgetShare::Grow(std::size_t more) {
    if (!budget_) return;
    if (account_) {
        budget_->TakeFor(*account_, more);
    } else {
        budget_->Take(more);
    }
    if (holder_) holder_->fetch_add(more);
    bytes_ += more;
    if (ticket_ != 0) budget_->ResizeCuttable(ticket_, bytes_);
}

bool BudgetShare::TryGrow(std::size_t more) {
    if (!budget_ || !account_ || !budget_->TryTakeFor(*account_, more)) return false;
    bytes_ += more;
    if (ticket_ != 0) budget_->ResizeCuttable(ticket_, bytes_);
    return true;
}

// Needs an account's share and does nothing if a callback is already filed. Ticket 0 stands for
// none, as the budget numbers tickets from 1.
void BudgetShare::AllowCut(std::function<void()> cut) {
    if (!budget_ || !account_ || ticket_ != 0) return;
    ticket_ = budget_->AddCuttable(*account_, bytes_, std::move(cut));
}

void BudgetShare::Settle() {
    if (ticket_ != 0) budget_->RemoveCuttable(std::exchange(ticket_, 0));
}

// The ticket goes first, so CutOverShares cannot pick a share whose bytes are already on their way
// back. Zeroing bytes_ before giving makes a second call, such as the destructor's, harmless.
void BudgetShare::Release() {
    Settle();
    if (bytes_ == 0) return;
    const std::size_t bytes = std::exchange(bytes_, 0);
    if (holder_) holder_->fetch_sub(bytes);
    if (!budget_) return;
    if (account_) {
        budget_->GiveFor(*account_, bytes);
    } else {
        budget_->Give(bytes);
    }
}

}  // namespace larkhome::server::tunnel
