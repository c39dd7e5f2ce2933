// A relayed stream's flow control on its own: the allowances a desktop gets as its phone takes
// bytes, how they come out of the reply budget, and a desktop that does not keep to them.
#include "tunnel/stream_flow.h"

#include <gtest/gtest.h>

using larkhome::server::tunnel::ByteBudget;
using larkhome::server::tunnel::StreamFlow;

namespace {

constexpr std::uint64_t K = StreamFlow::kChunk;

// One step of a stream: the phone took `written` bytes (a grant is asked for), or `arrived`
// bytes came from the desktop.
struct Step {
    const char* what;
    std::uint64_t written = 0;
    bool drained = false;
    std::size_t arrived = 0;               // 0: this step is a grant
    std::optional<std::uint64_t> granted;  // the grant's answer (or, for an arrival, the allowance after it)
    std::size_t used;                      // the budget's bytes afterwards
};

// A 40-chunk range, an 8-chunk window and room for 100 chunks: the desktop stays a window
// ahead of the phone, allowed a quarter window at a time at least, and never past the range.
TEST(StreamFlow, RunsAWindowAheadOfThePhoneAndNeverPastTheRange) {
    auto budget = ByteBudget::Create(100 * K);
    StreamFlow flow(budget, 8 * K);
    EXPECT_EQ(flow.Start(40 * K), 8 * K);
    EXPECT_EQ(budget->used(), 8 * K);
    const Step steps[] = {
        {"a chunk arrives on its reservation", 0, false, K, 8 * K, 8 * K},
        {"less than a quarter window taken: nothing due", K, false, 0, std::nullopt, 8 * K},
        {"half a window taken: a window ahead again", 4 * K, false, 0, 12 * K, 12 * K},
        {"an uneven count is allowed in whole chunks", 5 * K + 10, false, 0, std::nullopt, 12 * K},
        {"near the end the range caps it", 35 * K, false, 0, 40 * K, 40 * K},
        {"all of the range is allowed already", 40 * K, true, 0, std::nullopt, 40 * K},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.arrived > 0) {
            EXPECT_EQ(flow.Arrive(s.arrived, s.arrived), std::optional<std::size_t>(s.arrived));
            EXPECT_EQ(flow.allowed(), *s.granted);
        } else {
            EXPECT_EQ(flow.Grant(s.written, s.drained), s.granted);
        }
        EXPECT_EQ(budget->used(), s.used);
    }
    // What was reserved and never arrived goes back with the stream.
    flow.Stop();
    EXPECT_EQ(budget->used(), K);  // the chunk that arrived is its holder's to give back
    EXPECT_EQ(flow.Grant(40 * K, true), std::nullopt);
}

// A spent budget shrinks the allowances, down to one chunk at a time for a stream that holds
// nothing, taken even past the budget: such a stream never stands still.
TEST(StreamFlow, ShrinksToTheBudgetAndAStreamHoldingNothingStillMoves) {
    auto budget = ByteBudget::Create(3 * K);
    StreamFlow first(budget, 8 * K);
    EXPECT_EQ(first.Start(0), 2 * K);  // 8, 4 and 2 chunks were asked for; 2 fit
    StreamFlow second(budget, 8 * K);
    EXPECT_EQ(second.Start(0), K);
    StreamFlow third(budget, 8 * K);
    EXPECT_EQ(third.Start(0), K);  // nothing fits: one chunk, owed
    EXPECT_EQ(budget->used(), 4 * K);

    // A chunk still on its way: no more for now.
    EXPECT_EQ(third.Grant(0, true), std::nullopt);
    EXPECT_EQ(third.Arrive(K, K + 100), std::optional<std::size_t>(K));  // the message around it is owed
    EXPECT_EQ(third.Grant(0, false), std::nullopt);                      // the handler still holds it
    EXPECT_EQ(third.Grant(K, true), 2 * K);                              // held nothing, nothing coming
    EXPECT_EQ(budget->used(), 5 * K);
    EXPECT_EQ(third.Arrive(K, K), std::optional<std::size_t>(K));

    // Room again (the first stream ended, the third's chunks went to its phone): the next
    // grant takes what fits.
    first.Stop();
    budget->Give(2 * K);
    EXPECT_EQ(budget->used(), K);
    EXPECT_EQ(third.Grant(2 * K, true), 4 * K);  // 8 chunks were due; 2 fit
    EXPECT_EQ(budget->used(), 3 * K);
}

// A desktop that sends past its allowance knows no credit: the stream leaves flow control, its
// reservation goes back, and no further allowance is given.
TEST(StreamFlow, ADesktopPastItsAllowanceIsLeftToTheOrdinaryWay) {
    auto budget = ByteBudget::Create(100 * K);
    {
        StreamFlow flow(budget, 2 * K);
        EXPECT_EQ(flow.Start(10 * K), 2 * K);
        EXPECT_EQ(flow.Arrive(K, K), std::optional<std::size_t>(K));
        EXPECT_EQ(flow.Arrive(K, K), std::optional<std::size_t>(K));
        EXPECT_TRUE(flow.on());
        EXPECT_EQ(flow.Arrive(K, K), std::nullopt);
        EXPECT_FALSE(flow.on());
        EXPECT_EQ(flow.Arrive(1, 1), std::nullopt);
        EXPECT_EQ(flow.Grant(2 * K, true), std::nullopt);
        EXPECT_EQ(budget->used(), 2 * K);  // the two chunks that came within it
    }
    {
        StreamFlow gone(budget, 4 * K);
        EXPECT_EQ(gone.Start(100 * K), 4 * K);
        EXPECT_EQ(budget->used(), 6 * K);
    }  // a stream that ends gives its reservation back
    EXPECT_EQ(budget->used(), 2 * K);
}

}  // namespace
