// The render pass before the widgets: list rebuild and counts, the frame's copies, dt clamping,
// the turntable easing with a fake clock, animation frames, and the lyric follow.
#include "app/frame.h"

#include "app/app_fakes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace larkhome::app {
namespace {

using test::AppFixture;
using test::item;
using namespace std::chrono_literals;

TEST(FrameStep, ElapsedTimeClampedToATenthAndNeverNegative) {
    const Clock::TimePoint t0{std::chrono::hours(1)};
    struct Case {
        const char* name;
        Clock::TimePoint now;
        float expected;
    } cases[] = {
        {"same instant", t0, 0.0f},           {"clock went back", t0 - 5ms, 0.0f},
        {"one frame", t0 + 16ms, 0.016f},     {"exactly the limit", t0 + 100ms, 0.1f},
        {"five seconds idle", t0 + 5s, 0.1f},
    };
    for (const Case& c : cases) EXPECT_NEAR(frame_step_seconds(t0, c.now), c.expected, 1e-6) << c.name;
}

TEST(Turntable, PlayingRecordAdvancesEighteenDegreesPerSecondAndWraps) {
    float vinyl = 359.0f, arm = 0.0f;
    advance_turntable(vinyl, arm, 0.1f, true, false);
    EXPECT_NEAR(vinyl, 0.8f, 1e-4);  // 359 + 1.8, past 360
    EXPECT_EQ(arm, 0.0f);
}

TEST(Turntable, ArmEasesTowardRestAndSnapsWithinATolerance) {
    float vinyl = 42.0f, arm = 0.0f;
    // Paused: the record stays, the arm moves min(9 dt, 1) of the gap per frame.
    EXPECT_TRUE(advance_turntable(vinyl, arm, 0.1f, false, true));
    EXPECT_EQ(vinyl, 42.0f);
    EXPECT_NEAR(arm, -27.0f, 1e-4);  // 0 + 0.9 * (-30 - 0)
    EXPECT_TRUE(advance_turntable(vinyl, arm, 0.1f, false, true));
    EXPECT_NEAR(arm, -29.7f, 1e-4);
    // The step that lands within 0.15 of rest asks for no further frame...
    EXPECT_FALSE(advance_turntable(vinyl, arm, 0.1f, false, true));
    EXPECT_NEAR(arm, -29.97f, 1e-4);
    // ...and the next render, whenever it comes, snaps the arm onto the target.
    EXPECT_FALSE(advance_turntable(vinyl, arm, 0.1f, false, true));
    EXPECT_EQ(arm, -30.0f);
    // A huge dt never overshoots: the factor is capped at 1.
    arm = -10.0f;
    advance_turntable(vinyl, arm, 1.0f, false, false);
    EXPECT_EQ(arm, -30.0f);
}

TEST(Turntable, AnimationFramesOnlyWhileTheViewIsOpenAndSomethingMoves) {
    struct Case {
        const char* name;
        float arm;
        bool playing, open, wants;
    } cases[] = {
        {"playing, view open", 0.0f, true, true, true},
        {"playing, view closed", 0.0f, true, false, false},
        {"paused, arm moving, open", -10.0f, false, true, true},
        {"paused, arm moving, closed", -10.0f, false, false, false},
        {"paused, arm at rest, open", -30.0f, false, true, false},
    };
    for (const Case& c : cases) {
        float vinyl = 0, arm = c.arm;
        EXPECT_EQ(advance_turntable(vinyl, arm, 0.016f, c.playing, c.open), c.wants) << c.name;
    }
}

TEST(LyricFollow, CurrentLineTable) {
    const std::vector<LyricLine> lines = {{"a", 0.0}, {"b", 10.0}, {"c", 20.0}};
    struct Case {
        const char* name;
        std::vector<LyricLine> lines;
        double position;
        std::optional<std::size_t> expected;
    } cases[] = {
        {"no lines", {}, 3.0, std::nullopt},
        {"start", lines, 0.0, 0},
        {"0.05 s lead reaches the next line", lines, 9.96, 1},
        {"just before the lead", lines, 9.94, 0},
        {"past the last line", lines, 25.0, 2},
        {"before the first line", {{"x", 5.0}}, 1.0, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(current_lyric_line(c.lines, c.position), c.expected) << c.name;
}

struct FrameTest : ::testing::Test {
    AppFixture fx;
};

// The engine's known fixed failures reach the window in its language; other texts as they came.
TEST_F(FrameTest, PlaybackFailureTextInTheWindowLanguage) {
    auto app = fx.make();
    struct Case {
        bool zh;
        const char* engine;
        const char* shown;
    };
    const Case cases[] = {
        {false, "系统音频输出设备不可用", "The system audio output device is unavailable"},
        {true, "系统音频输出设备不可用", "系统音频输出设备不可用"},
        {false, "无法打开音频文件: x", "Could not open the audio file: x"},  // the detail is kept
        {true, "无法打开音频文件: x", "无法打开音频文件: x"},
        {false, "解码器崩溃", "解码器崩溃"},  // not a known text: as it came
    };
    for (const auto& c : cases) {
        app->set_language(c.zh);
        fx.audio->snap.status_message = c.engine;
        EXPECT_EQ(prepare_frame(*app).snapshot.status_message, c.shown) << c.engine;
    }
}

// The tunnel's last failure, shown in the diagnostics, in the window's language too.
TEST_F(FrameTest, TunnelFailureTextInTheWindowLanguage) {
    auto app = fx.make();
    fx.tunnel->current.last_error = "WebSocket 握手失败: end of stream";
    EXPECT_EQ(prepare_frame(*app).stats.last_error, "WebSocket handshake failed: end of stream");
    app->set_language(true);
    EXPECT_EQ(prepare_frame(*app).stats.last_error, "WebSocket 握手失败: end of stream");
    EXPECT_EQ(prepare_frame(*app).stats.message, "未连接");  // the status line is translated where shown
}

TEST_F(FrameTest, RebuildsListsAndCountsOnlyWhenDirty) {
    fx.scan_result = {item("b.mp3", "A", "audio", 3), item("a.png", "A", "image", 9),
                      item("c.txt", "a", "file", 1), item("d.bin", "", "weird", 5),
                      item("e.mp4", "A", "video", 7)};
    auto app = fx.make();
    Frame f = prepare_frame(*app);
    EXPECT_FALSE(app->list_dirty());
    EXPECT_EQ(f.filtered->size(), 5u);
    EXPECT_EQ(app->audio_cache()->size(), 1u);
    EXPECT_EQ(app->image_cache()->size(), 1u);
    // total, distinct folders ("A", "a", ""), audio, video, image, other ("file" and "weird")
    EXPECT_EQ(app->nav_counts(), (NavCounts{5, 3, 1, 1, 1, 2}));

    // Not dirty: the caches stay as they were even when the catalogue changes.
    const auto before = app->filtered_cache();
    LarkhomeAppTestAccess::all_resources(*app).clear();  // without marking the lists stale
    prepare_frame(*app);
    EXPECT_EQ(app->filtered_cache(), before);
    EXPECT_EQ(app->nav_counts()[0], 5u);

    // Dirty again: rebuilt; empty sections keep the counts of the whole catalogue.
    LarkhomeAppTestAccess::set_library(*app, fx.scan_result);
    app->select_nav_tab(NavTab::Folders);
    f = prepare_frame(*app);
    EXPECT_TRUE(f.filtered->empty());
    EXPECT_TRUE(app->audio_cache()->empty());
    EXPECT_EQ(app->nav_counts(), (NavCounts{5, 3, 1, 1, 1, 2}));
}

TEST_F(FrameTest, EmptyCatalogueGivesEmptyCachesAndZeroCounts) {
    auto app = fx.make();
    const Frame f = prepare_frame(*app);
    EXPECT_TRUE(f.filtered->empty());
    EXPECT_TRUE(app->image_cache()->empty());
    EXPECT_EQ(app->nav_counts(), (NavCounts{0, 0, 0, 0, 0, 0}));
}

TEST_F(FrameTest, CopiesPlaybackAndTunnelStateAndTheLanguageOncePerFrame) {
    AppConfig config;
    config.language = " ZH ";
    auto app = fx.make(config);
    fx.audio->snap.position_secs = 12.5;
    fx.tunnel->current.status = "online";
    Frame f = prepare_frame(*app);
    EXPECT_TRUE(f.is_zh);
    EXPECT_EQ(f.snapshot.position_secs, 12.5);
    EXPECT_EQ(f.stats.status, "online");
    fx.audio->snap.position_secs = 99;  // later changes do not reach this frame's copy
    EXPECT_EQ(f.snapshot.position_secs, 12.5);
}

TEST_F(FrameTest, LongPauseAdvancesAPlayingRecordByATenthOfASecondOnly) {
    auto app = fx.make();
    prepare_frame(*app);
    fx.audio->snap.is_playing = true;
    fx.clock->advance(5s);
    const Frame f = prepare_frame(*app);
    EXPECT_NEAR(app->vinyl_angle(), 1.8f, 1e-4);
    EXPECT_EQ(app->last_frame_at(), fx.clock->now());
    EXPECT_FALSE(f.wants_animation_frame);  // now-playing view closed
    app->open_now_playing();
    fx.clock->advance(16ms);
    EXPECT_TRUE(prepare_frame(*app).wants_animation_frame);
}

TEST_F(FrameTest, PausingKeepsAskingForFramesUntilTheArmHasSettled) {
    auto app = fx.make();
    app->open_now_playing();
    fx.audio->snap.is_playing = true;  // the arm swings onto the record
    for (int i = 0; i < 100 && app->tonearm_angle() != 0.0f; ++i) {
        fx.clock->advance(16ms);
        prepare_frame(*app);
    }
    ASSERT_EQ(app->tonearm_angle(), 0.0f);
    fx.audio->snap.is_playing = false;
    prepare_frame(*app);
    int frames = 0;
    while (prepare_frame(*app).wants_animation_frame) {
        fx.clock->advance(16ms);
        ASSERT_LT(++frames, 200) << "the arm never settles";
    }
    EXPECT_NEAR(app->tonearm_angle(), -30.0f, 0.15f);
    EXPECT_GT(frames, 5);
    prepare_frame(*app);  // a later redraw snaps it
    EXPECT_EQ(app->tonearm_angle(), -30.0f);
}

TEST_F(FrameTest, LyricFollowScrollsOnceAndOnlyWhileTheViewIsOpen) {
    auto app = fx.make();
    fx.audio->snap.lyrics = {{"a", 0.0}, {"b", 10.0}, {"c", 20.0}};
    fx.audio->snap.position_secs = 10.0;
    EXPECT_FALSE(prepare_frame(*app).scroll_lyrics_to);
    EXPECT_FALSE(app->active_lyric_line());  // closed: kept as it was

    app->open_now_playing();
    EXPECT_EQ(prepare_frame(*app).scroll_lyrics_to, std::optional<std::size_t>(1));
    EXPECT_FALSE(prepare_frame(*app).scroll_lyrics_to);  // same line: no second scroll
    fx.audio->snap.lyrics.clear();
    prepare_frame(*app);
    EXPECT_FALSE(app->active_lyric_line());
}

}  // namespace
}  // namespace larkhome::app
