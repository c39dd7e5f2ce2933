// Queue navigation: next, previous, automatic advance, shuffle and repeat-one.
#include "audio_test_util.h"

namespace larkhome::audio {
namespace {

namespace fs = std::filesystem;

// Auto stands for a track that ends by itself. It goes to auto_advance_index, the one function of
// the three that takes repeat_one.
enum class Move { Next, Prev, Auto };

struct IndexCase {
    // Printed by PrintTo and in failure messages. The struct keeps just the pointer, so a row has
    // to use a string literal or other text that outlives the test run.
    const char* what;
    Move move;
    std::size_t n;
    std::size_t c;
    bool shuffle;
    // Passed on for Auto rows alone; a Next or Prev row that set it would test nothing more.
    bool repeat_one;
    // Fixed in each row so that a shuffled result is one exact number instead of a range.
    std::uint64_t seed;
    std::size_t expected;
};

// GoogleTest finds this overload through the parameter's namespace. Without it, a failing row
// would be shown as the raw bytes of the struct.
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.what; }

// Shuffle rows pin exact picks, so a change in how the seed is mixed shows up here even if the new
// picks are still valid. Seed 10 from index 1 of 4 would land on 1 itself and moves to 2 instead;
// seed 0 going back lands on 1 and moves to 0. The rows of 2^40 + 5 tracks need a 64-bit
// std::size_t.
const IndexCase kIndexCases[] = {
    {"next moves on", Move::Next, 4, 1, false, false, 0, 2},
    {"next wraps from the last to the first", Move::Next, 4, 3, false, false, 0, 0},
    {"prev steps back", Move::Prev, 4, 2, false, false, 0, 1},
    {"prev wraps from the first to the last", Move::Prev, 4, 0, false, false, 0, 3},
    {"one track: next replays it", Move::Next, 1, 0, true, false, 77, 0},
    {"one track: prev replays it", Move::Prev, 1, 0, true, false, 77, 0},
    {"one track: end replays it", Move::Auto, 1, 0, false, false, 0, 0},
    {"end moves on without shuffle", Move::Auto, 3, 1, false, false, 0, 2},
    {"end wraps around", Move::Auto, 3, 2, false, false, 0, 0},
    {"repeat-one replays at the end", Move::Auto, 3, 1, false, true, 0, 1},
    {"repeat-one wins over shuffle", Move::Auto, 3, 1, true, true, 12345, 1},
    {"shuffle pick", Move::Next, 4, 1, true, false, 0, 3},
    {"shuffle pick equal to current takes +1", Move::Next, 4, 1, true, false, 10, 2},
    {"shuffle prev pick", Move::Prev, 4, 1, true, false, 2, 3},
    {"shuffle prev pick equal to current steps back", Move::Prev, 4, 1, true, false, 0, 0},
    {"shuffle end uses the forward pick", Move::Auto, 4, 1, true, false, 10, 2},
    {"shuffle pick from index 0", Move::Next, 3, 0, true, false, 5, 2},
    {"shuffle multiplication wraps", Move::Next, (1ULL << 40) + 5, 1ULL << 40, true, false, 99,
     1099477622565ULL},
    {"shuffle prev multiplication wraps", Move::Prev, (1ULL << 40) + 5, 1ULL << 40, true, false, 99,
     1099493449715ULL},
    {"shuffle with an all-ones seed", Move::Next, 7, 3, true, false, ~0ULL, 4},
};

class IndexRules : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexRules, PicksTheExpectedIndex) {
    const auto& k = GetParam();
    // The last branch takes repeat_one before shuffle. Both are bool, so swapping them would still
    // compile and be noticed only by rows where they differ.
    std::size_t got = k.move == Move::Next   ? next_index(k.n, k.c, k.shuffle, k.seed)
                      : k.move == Move::Prev ? prev_index(k.n, k.c, k.shuffle, k.seed)
                                             : auto_advance_index(k.n, k.c, k.repeat_one, k.shuffle, k.seed);
    EXPECT_EQ(got, k.expected) << k.what;
}

// A TEST_P suite has no cases until it is instantiated. These register under "Table/IndexRules",
// apart from the plain TEST below that uses the suite name "IndexRules".
INSTANTIATE_TEST_SUITE_P(Table, IndexRules, ::testing::ValuesIn(kIndexCases));

// With two tracks there is one index left that is not the current one, so the seed must not
// matter: from 0 both directions give 1, and from 1 both give 0.
TEST(IndexRules, ShuffleWithTwoTracksAlwaysPlaysTheOther) {
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        EXPECT_EQ(next_index(2, 0, true, seed), 1u);
        EXPECT_EQ(next_index(2, 1, true, seed), 0u);
        EXPECT_EQ(prev_index(2, 0, true, seed), 1u);
        EXPECT_EQ(prev_index(2, 1, true, seed), 0u);
    }
}

// The commands themselves, on a queue of files that do not exist (each load
// fails at once, which leaves the chosen index in the snapshot).
struct CommandCase {
    const char* what;
    std::size_t queue_len;
    std::optional<std::size_t> current;  // may be stale (beyond the queue)
    bool shuffle;
    bool repeat_one;
    AudioCommand::Variant command;
    // Stays std::nullopt for an empty queue, where there is no index to choose.
    std::optional<std::size_t> expected;
    bool changes;  // whether the revision rises
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.what; }

class QueueCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(QueueCommands, MoveTheCurrentIndex) {
    const auto& k = GetParam();
    test::TempDir dir;
    AudioEngineOptions options;
    // Replaces the engine's seed source with a constant, so the shuffled Next row has one right
    // answer: from index 1 of 4, seed 10 gives 2, as in the index table above.
    options.seed = [] { return std::uint64_t{10}; };
    auto w = test::make_worker(std::move(options));
    {
        // Held for the setup alone and released at the closing brace, before the command works on
        // the same state.
        std::lock_guard lock(w.state->mu);
        for (std::size_t i = 0; i < k.queue_len; ++i)
            w.state->value.queue.push_back(test::item_for(dir / ("missing" + std::to_string(i))));
        // Written straight into the state, which lets a row start with an index that no command
        // would choose, such as 7 in a queue of 3.
        w.state->value.current_index = k.current;
        w.state->value.shuffle = k.shuffle;
        w.state->value.repeat_one = k.repeat_one;
    }
    process_command(AudioCommand{k.command}, w);
    auto s = test::snap(w);
    EXPECT_EQ(s.current_index, k.expected) << k.what;
    // The setup leaves the revision at 0, so anything above 0 comes from the command. This tells a
    // restart of index 1 (revision rises) from a refused command (nothing happens), though both
    // end on index 1.
    EXPECT_EQ(s.revision > 0, k.changes) << k.what;
}

// A stale 7 in a queue of 3 is first capped to 2, so Next wraps to 0 and Prev gives 1. A missing
// current index counts as 0, which makes Next choose 1. PlayIndex{3} is one past the last valid
// index of 3 tracks and is refused, not capped.
const CommandCase kCommandCases[] = {
    {"next on the last wraps", 4, 3, false, false, AudioCommand::Next{}, 0, true},
    {"prev on the first wraps", 4, 0, false, false, AudioCommand::Prev{}, 3, true},
    {"next ignores repeat-one", 3, 1, false, true, AudioCommand::Next{}, 2, true},
    {"prev ignores repeat-one", 3, 1, false, true, AudioCommand::Prev{}, 0, true},
    {"next with shuffle and seed 10", 4, 1, true, false, AudioCommand::Next{}, 2, true},
    {"next without a current track starts after 0", 3, std::nullopt, false, false, AudioCommand::Next{}, 1,
     true},
    {"stale index is capped before next", 3, 7, false, false, AudioCommand::Next{}, 0, true},
    {"stale index is capped before prev", 3, 7, false, false, AudioCommand::Prev{}, 1, true},
    {"next on an empty queue changes nothing", 0, std::nullopt, false, false, AudioCommand::Next{},
     std::nullopt, false},
    {"prev on an empty queue changes nothing", 0, std::nullopt, false, false, AudioCommand::Prev{},
     std::nullopt, false},
    {"play_index beyond the queue changes nothing", 3, 1, false, false, AudioCommand::PlayIndex{3}, 1, false},
    {"play_index of the current index restarts it", 3, 1, false, false, AudioCommand::PlayIndex{1}, 1, true},
    {"play_index picks the index", 3, 0, false, false, AudioCommand::PlayIndex{2}, 2, true},
};

INSTANTIATE_TEST_SUITE_P(Table, QueueCommands, ::testing::ValuesIn(kCommandCases));

}  // namespace
}  // namespace larkhome::audio
