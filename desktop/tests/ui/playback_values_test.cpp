// What the player bar and the now-playing view show: time texts, fractions,
// subtitles, press mapping and the panel texts, with hostile numbers.
#include "ui/now_playing/playback_values.h"

#include "app/frame.h"

#include <gtest/gtest.h>

#include <limits>

namespace np = larkhome::ui::now_playing;
using larkhome::LyricLine;
using larkhome::ResourceItem;
using larkhome::audio::AudioSnapshot;

namespace {

// NaN compares false with every number, so a clamp built from plain comparisons can let it
// through. The tables below therefore feed it to each function separately from the infinities.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Handed to np::subtitle as its size formatter. It prints the raw byte count, so the track case
// can expect exactly "1536 B" without depending on units or rounding.
std::string fake_size(std::uint64_t bytes) { return std::to_string(bytes) + " B"; }

// Builds a queue of `n` tracks named from zero, so index 1 is "track1.mp3". `current` is stored
// without a check against `n`, because several cases need an index past the end, such as 5 in a
// queue of 3.
AudioSnapshot with_queue(std::size_t n, std::optional<std::size_t> current) {
    AudioSnapshot s;
    for (std::size_t i = 0; i < n; ++i) {
        ResourceItem item;
        item.name = "track" + std::to_string(i) + ".mp3";
        item.folder = "Jazz";
        item.size = 1536;
        s.queue.push_back(item);
    }
    s.current_index = current;
    return s;
}

}  // namespace

// `name` becomes the suffix of the generated test name, so it must be unique within the table and
// hold only letters, digits and underscores.
struct TimeCase {
    const char* name;
    double secs;
    const char* text;
};

class TimeText : public testing::TestWithParam<TimeCase> {};

TEST_P(TimeText, Formats) { EXPECT_EQ(np::time_text(GetParam().secs), GetParam().text); }

// Fractions of a second are cut off, not rounded: 59.9 stays "00:59". Minutes are never folded
// into hours, so 3725 s is 62 * 60 + 5 and reads "62:05". Negative and non-finite input reads as
// zero. The huge case pins an upper cap: 153333333333333333 minutes and 20 seconds are 9.2e18 s,
// which still fits a signed 64-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeText,
    testing::Values(TimeCase{"zero", 0, "00:00"}, TimeCase{"just_under_a_minute", 59.9, "00:59"},
                    TimeCase{"rounds_down", 75.9, "01:15"}, TimeCase{"hour", 3600, "60:00"},
                    TimeCase{"over_an_hour", 3725, "62:05"}, TimeCase{"three_digit_minutes", 6000, "100:00"},
                    TimeCase{"negative", -5, "00:00"}, TimeCase{"nan", kNaN, "00:00"},
                    TimeCase{"infinite", kInf, "00:00"}, TimeCase{"minus_infinite", -kInf, "00:00"},
                    TimeCase{"tiny", 1e-300, "00:00"}, TimeCase{"huge", 1e300, "153333333333333333:20"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FractionCase {
    const char* name;
    double position;
    double duration;
    float fraction;
};

class ProgressFraction : public testing::TestWithParam<FractionCase> {};

// The float comparison allows a few units in the last place, so the quotient need not match bit
// for bit.
TEST_P(ProgressFraction, IsClamped) {
    EXPECT_FLOAT_EQ(np::progress_fraction(GetParam().position, GetParam().duration), GetParam().fraction);
}

// A duration has to be finite and above zero, otherwise the bar is empty whatever the position.
// With a usable duration the position is clamped: 300 of 240 gives 1, and so does an infinite
// position, while a NaN position gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgressFraction,
    testing::Values(FractionCase{"half", 120, 240, 0.5f}, FractionCase{"unknown_duration", 10, 0, 0},
                    FractionCase{"negative_duration", 10, -3, 0}, FractionCase{"nan_duration", 10, kNaN, 0},
                    FractionCase{"infinite_duration", 10, kInf, 0}, FractionCase{"past_the_end", 300, 240, 1},
                    FractionCase{"negative_position", -1, 240, 0}, FractionCase{"nan_position", kNaN, 240, 0},
                    FractionCase{"infinite_position", kInf, 240, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Muting wins over the stored volume, so 0.7 shows as an empty bar. Unmuted values are limited to
// 0..1, with NaN treated as 0.
TEST(PlaybackValues, VolumeFractionIsEmptyWhenMutedAndClampedOtherwise) {
    EXPECT_FLOAT_EQ(np::volume_fraction(0.7f, true), 0);
    EXPECT_FLOAT_EQ(np::volume_fraction(1.3f, false), 1);
    EXPECT_FLOAT_EQ(np::volume_fraction(-0.2f, false), 0);
    EXPECT_FLOAT_EQ(np::volume_fraction(std::numeric_limits<float>::quiet_NaN(), false), 0);
    EXPECT_FLOAT_EQ(np::volume_fraction(0.85f, false), 0.85f);
}

// An empty result means "do not seek", which differs from 0, a valid seek to the start. A press at
// 50 on a 200 wide track is 0.25, and of 240 s that is 60 s.
TEST(PlaybackValues, PressesMapToClampedSeeksAndNothingWithoutWidthOrDuration) {
    EXPECT_FLOAT_EQ(*np::press_fraction(50, 200), 0.25f);
    EXPECT_FLOAT_EQ(*np::press_fraction(-10, 200), 0);
    EXPECT_FLOAT_EQ(*np::press_fraction(250, 200), 1);
    EXPECT_FALSE(np::press_fraction(50, 0));
    EXPECT_FALSE(np::press_fraction(18, -1));
    EXPECT_FALSE(np::press_fraction(std::numeric_limits<float>::quiet_NaN(), 200));
    EXPECT_DOUBLE_EQ(*np::seek_target(0.25f, 240), 60);
    EXPECT_DOUBLE_EQ(*np::seek_target(0, 240), 0);
    EXPECT_DOUBLE_EQ(*np::seek_target(1, 240), 240);
    // The fraction is clamped again here, so a caller passing 7 still lands on the end of the
    // track.
    EXPECT_DOUBLE_EQ(*np::seek_target(7, 240), 240);
    EXPECT_FALSE(np::seek_target(0.5f, 0));
    EXPECT_FALSE(np::seek_target(0.5f, -1));
    EXPECT_FALSE(np::seek_target(0.5f, kNaN));
    EXPECT_FALSE(np::seek_target(0.5f, kInf));
}

TEST(PlaybackValues, FillWidthsStayInsideTheTrack) {
    EXPECT_EQ(np::fill_width(0.5f, 200), 100);
    EXPECT_EQ(np::fill_width(2.0f, 200), 200);
    EXPECT_EQ(np::fill_width(-1.0f, 200), 0);
    EXPECT_EQ(np::fill_width(std::numeric_limits<float>::quiet_NaN(), 200), 0);
    // Infinity gives an empty bar, although the finite 2.0 gives a full one.
    EXPECT_EQ(np::fill_width(std::numeric_limits<float>::infinity(), 200), 0);
    EXPECT_EQ(np::fill_width(0.5f, -4), 0);
}

// An index equal to the queue length is already outside: 3 of 3 yields no item. The title then
// falls back to a fixed text.
TEST(PlaybackValues, CurrentItemOnlyInsideTheQueue) {
    EXPECT_EQ(np::current_item(with_queue(0, std::nullopt)), nullptr);
    EXPECT_EQ(np::current_item(with_queue(3, 5)), nullptr);
    EXPECT_EQ(np::current_item(with_queue(3, 3)), nullptr);
    EXPECT_EQ(np::title_text(with_queue(3, 5)), "Quillnest");
    EXPECT_EQ(np::title_text(with_queue(3, 1)), "track1.mp3");
}

struct SubtitleCase {
    const char* name;
    bool loading;
    std::optional<std::string> message;
    std::optional<std::size_t> current;
    bool zh;
    np::SubtitlePlace place;
    const char* text;
    np::SubtitleKind kind;
};

class Subtitles : public testing::TestWithParam<SubtitleCase> {};

// The order is loading, failure, track, idle. Each case sets the snapshot fields independently, so
// several rules can apply at once and the expected kind shows which one won.
TEST_P(Subtitles, FirstRuleWins) {
    const auto& c = GetParam();
    AudioSnapshot s = with_queue(3, c.current);
    s.is_loading = c.loading;
    s.status_message = c.message;
    const np::Subtitle sub = np::subtitle(s, c.zh, c.place, fake_size);
    EXPECT_EQ(sub.text, c.text);
    EXPECT_EQ(sub.kind, c.kind);
}

using P = np::SubtitlePlace;
using K = np::SubtitleKind;
// "loading_wins" also carries the message "boom", and "failure_over_track" has a valid current
// track. Index 7 in the queue of 3 counts as idle. The idle text depends on both place and
// language.
INSTANTIATE_TEST_SUITE_P(
    Table, Subtitles,
    testing::Values(
        SubtitleCase{"loading_wins", true, "boom", 0, false, P::PlayerBar, "Decoding audio track...",
                     K::Loading},
        SubtitleCase{"loading_zh", true, std::nullopt, 0, true, P::NowPlaying, "正在兼容解码音频...",
                     K::Loading},
        SubtitleCase{"failure_over_track", false, "boom", 0, false, P::PlayerBar, "boom", K::Failure},
        SubtitleCase{"track", false, std::nullopt, 1, false, P::PlayerBar, "Jazz • 1536 B", K::Track},
        SubtitleCase{"index_past_end_is_idle", false, std::nullopt, 7, false, P::PlayerBar,
                     "Pick a track to play (Space to Play/Pause)", K::Idle},
        SubtitleCase{"idle_bar_zh", false, std::nullopt, std::nullopt, true, P::PlayerBar,
                     "点击曲目开始播放 (Space 播放/暂停)", K::Idle},
        SubtitleCase{"idle_view", false, std::nullopt, std::nullopt, false, P::NowPlaying, "Ready to play",
                     K::Idle},
        SubtitleCase{"idle_view_zh", false, std::nullopt, std::nullopt, true, P::NowPlaying, "等待播放",
                     K::Idle}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaybackValues, ActiveLyricLineFollowsTheFinitePositionWithItsLead) {
    // The view highlights with the render pass's rule on a finite position.
    auto at = [](const std::vector<LyricLine>& lines, double pos) {
        // The position passes through finite_secs first, so the lookup never receives NaN or
        // infinity.
        return larkhome::app::current_lyric_line(lines, np::finite_secs(pos));
    };
    const std::vector<LyricLine> lines{{"a", 0.0}, {"b", 10.0}, {"c", 20.0}};
    // A line becomes active slightly before its time: 9.96 already selects the one at 10.0.
    EXPECT_EQ(at(lines, 9.96), 1u);
    EXPECT_EQ(at(lines, 25), 2u);
    EXPECT_EQ(at(lines, kNaN), 0u);
    // Infinity selects the first line, not the last as a very late position would.
    EXPECT_EQ(at(lines, kInf), 0u);
    // Before the first line's lead begins, no line is active.
    EXPECT_EQ(at({{"x", 5.0}}, 1), std::nullopt);
    EXPECT_EQ(at({}, 1), std::nullopt);
    // With equal times the later entry wins, so 12 selects index 1, not 0.
    const std::vector<LyricLine> twins{{"a", 10.0}, {"b", 10.0}, {"c", 20.0}};
    EXPECT_EQ(at(twins, 12), 1u);
}

// Only a count of 1 takes the English singular, so 0 reads "0 tracks". The last flag selects
// Chinese. The first flag of the lyrics hint separates having no track from having one without
// lyrics.
TEST(PlaybackValues, PanelTexts) {
    EXPECT_EQ(np::queue_count_text(1, false), "1 track");
    EXPECT_EQ(np::queue_count_text(0, false), "0 tracks");
    EXPECT_EQ(np::queue_count_text(25, false), "25 tracks");
    EXPECT_EQ(np::queue_count_text(1, true), "共 1 首");
    EXPECT_EQ(np::queue_toggle_text(0, false), "Playing Queue (0)");
    EXPECT_EQ(np::queue_toggle_text(12, true), "播放队列 (12)");
    EXPECT_EQ(np::lyrics_hint_text(false, false), "Select an audio track to start listening");
    EXPECT_EQ(np::lyrics_hint_text(true, false), "Instrumental or no .lrc / .srt file found");
    EXPECT_EQ(np::lyrics_hint_text(true, true), "纯音乐或未找到伴生歌词 (.lrc / .srt)");
}
