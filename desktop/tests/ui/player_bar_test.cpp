// The player bar on the offscreen platform: presses become engine commands,
// texts and fills follow the snapshot.
#include "player_fakes.h"
#include "ui/kit/icon.h"
#include "ui/kit/text_line.h"
#include "ui/now_playing/cover_cache.h"
#include "ui/now_playing/icon_text_button.h"
#include "ui/now_playing/mini_vinyl.h"
#include "ui/now_playing/player_bar.h"
#include "ui/now_playing/press_bar.h"

#include <QApplication>
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <limits>

namespace np = larkhome::ui::now_playing;
using larkhome::ResourceItem;
using larkhome::test::RecordingEngine;

namespace {

// One player bar in a window, driven by a recording engine. Members are destroyed in reverse
// order, so the window goes first and takes its child bar with it while the cover cache and the
// engine are still alive. Keep the window declared after them.
struct BarFixture {
    RecordingEngine engine;
    np::CoverCache covers;
    QWidget window;
    np::PlayerBar* bar;

    BarFixture() {
        bar = new np::PlayerBar(larkhome::test::engine_commands(engine), covers, &window);
        window.resize(1220, 80);
        bar->resize(1220, 80);
    }
    // Hands the engine's current snapshot to the bar. The bar sees a change to engine.snap only
    // through another call of this, so each test sets its fields first and syncs afterwards. The
    // defaults mean English, angle 0 and a closed drawer.
    void sync(bool zh = false, float angle = 0, bool drawer = false) {
        bar->sync({engine.snap, zh, angle, drawer});
    }
    template <class T>
    T* find(const char* id) {
        // findChild gives null for an unknown id or a wrong type. EXPECT only records the failure
        // along with the id, so the null still goes back to the caller.
        T* w = window.findChild<T*>(QString::fromLatin1(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }
    void show() {
        window.show();
        // ASSERT returns from this helper only; the test that called show() carries on after a
        // failure.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
};

// The size is in bytes: 1536 below comes out as "1.5 KB" in the subtitle.
ResourceItem track(std::string name, std::string folder, std::uint64_t size) {
    ResourceItem r;
    r.name = std::move(name);
    r.folder = std::move(folder);
    r.size = size;
    r.type = "audio";
    return r;
}

}  // namespace

TEST(PlayerBar, PressFiftyPixelsIntoATwoHundredPixelSeekBarSeeksToAQuarter) {
    BarFixture f;
    f.engine.snap.duration_secs = 240;
    f.sync();
    auto* seek = f.find<np::PressBar>("seek-bar-track");
    // The width is fixed before the window is shown, so that pixel positions turn into round
    // fractions: 50 / 200 = 0.25, and a quarter of 240 seconds is 60.
    seek->setFixedWidth(200);
    f.show();
    ASSERT_EQ(seek->width(), 200);
    QTest::mousePress(seek, Qt::LeftButton, {}, QPoint(50, 8));
    ASSERT_EQ(f.engine.seeks.size(), 1u);
    EXPECT_DOUBLE_EQ(f.engine.seeks[0], 60.0);
    // The ends clamp to 0 and to the whole duration.
    QTest::mousePress(seek, Qt::LeftButton, {}, QPoint(0, 8));
    QTest::mousePress(seek, Qt::LeftButton, {}, QPoint(199, 8));
    ASSERT_EQ(f.engine.seeks.size(), 3u);
    EXPECT_DOUBLE_EQ(f.engine.seeks[1], 0.0);
    // The last pixel inside a 200 pixel bar is 199, so the rightmost press gives 240 * 199 / 200 =
    // 238.8 seconds.
    EXPECT_NEAR(f.engine.seeks[2], 240.0 * 199 / 200, 1e-3);
    // A right press does nothing.
    QTest::mousePress(seek, Qt::RightButton, {}, QPoint(50, 8));
    EXPECT_EQ(f.engine.seeks.size(), 3u);
}

TEST(PlayerBar, NoSeekWithoutAKnownDurationOrWithANonFiniteOne) {
    BarFixture f;
    f.show();
    auto* seek = f.find<np::PressBar>("seek-bar-track");
    // Zero, negative, NaN and infinite durations each need refusing. NaN is the easy one to miss,
    // since every ordering comparison with it is false and a plain "d <= 0" test lets it through.
    for (double d :
         {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        f.engine.snap.duration_secs = d;
        f.sync();
        QTest::mousePress(seek, Qt::LeftButton, {}, QPoint(20, 8));
    }
    // Checked once after the loop: a single seek from any of the four durations would leave an
    // entry here.
    EXPECT_TRUE(f.engine.seeks.empty());
}

TEST(PlayerBar, MutePressTogglesMute) {
    BarFixture f;
    // Starts muted with a volume above zero. The bar is not synced between the two presses, so it
    // still draws the muted state at the second one and must send the same command again.
    f.engine.snap.muted = true;
    f.engine.snap.volume = 0.6f;
    f.sync();
    f.show();
    auto* mute = f.find<QWidget>("btn-mute");
    QTest::mousePress(mute, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mousePress(mute, Qt::LeftButton, {}, QPoint(5, 5));
    // The whole command list is compared, which also shows that muting sends no set_volume.
    EXPECT_EQ(f.engine.commands, (std::vector<std::string>{"toggle_mute", "toggle_mute"}));
}

TEST(PlayerBar, VolumePressSetsTheFractionOfTheBar) {
    BarFixture f;
    f.sync();
    f.show();
    auto* volume = f.find<np::PressBar>("volume-bar");
    // The expected value rests on this width: 18 / 72 = 0.25. The assert stops the test if the
    // layout ever changes it.
    ASSERT_EQ(volume->width(), 72);
    QTest::mousePress(volume, Qt::LeftButton, {}, QPoint(18, 8));
    ASSERT_EQ(f.engine.volumes.size(), 1u);
    EXPECT_FLOAT_EQ(f.engine.volumes[0], 0.25f);
}

TEST(PlayerBar, TextsAndFillsFollowTheSnapshot) {
    BarFixture f;
    f.sync();
    f.show();
    // Reads the labels afresh at each call and does not filter by visibility, so a text on a
    // hidden line counts as well.
    auto texts = [&] {
        QStringList all;
        for (auto* t : f.window.findChildren<larkhome::ui::kit::TextLine*>()) all << t->text();
        return all;
    };
    // With an empty queue the bar shows placeholder texts instead of a track name and folder.
    EXPECT_TRUE(texts().contains("Quillnest"));
    EXPECT_TRUE(texts().contains("Pick a track to play (Space to Play/Pause)"));

    f.engine.snap.queue = {track("a.mp3", "Music", 1536)};
    f.engine.snap.current_index = 0;
    // Chosen for the edges of the time format: 59.9 seconds is cut to "00:59", not rounded up to a
    // minute, and 3600 seconds reads "60:00" because minutes do not roll over into hours.
    f.engine.snap.position_secs = 59.9;
    f.engine.snap.duration_secs = 3600;
    // Above full volume on purpose; the fill must stop at 1.0.
    f.engine.snap.volume = 1.3f;
    f.engine.snap.is_playing = true;
    f.sync(true);
    EXPECT_TRUE(texts().contains("a.mp3"));
    EXPECT_TRUE(texts().contains(QString::fromUtf8("Music • 1.5 KB")));
    EXPECT_TRUE(texts().contains("00:59"));
    EXPECT_TRUE(texts().contains("60:00"));
    EXPECT_TRUE(texts().contains(QString::fromUtf8("黑胶页")));
    EXPECT_FLOAT_EQ(f.find<np::PressBar>("volume-bar")->fraction(), 1.0f);
    EXPECT_EQ(f.find<np::IconTextButton>("btn-audio-toggle")->icon()->icon_path(), "lucide/pause.svg");
    // The pause icon has no left padding, while the play icon checked at the end of the test gets
    // 2.
    EXPECT_EQ(f.find<np::IconTextButton>("btn-audio-toggle")->style().padding.left, 0);

    // The volume is still 1.3 here, so the empty fill below can only come from the mute flag.
    f.engine.snap.muted = true;
    f.engine.snap.is_playing = false;
    f.sync();
    EXPECT_FLOAT_EQ(f.find<np::PressBar>("volume-bar")->fraction(), 0.0f);
    auto* mute = f.find<np::IconTextButton>("btn-mute");
    EXPECT_EQ(mute->icon()->icon_path(), "lucide/volume-x.svg");
    EXPECT_EQ(mute->icon()->icon_color(), 0xEF4444u);
    EXPECT_EQ(f.find<np::IconTextButton>("btn-audio-toggle")->style().padding.left, 2);
}

TEST(PlayerBar, ShuffleAndRepeatLooksFollowTheirFlags) {
    BarFixture f;
    // Only shuffle is switched on, so one sync shows both looks: shuffle highlighted, repeat
    // plain.
    f.engine.snap.shuffle = true;
    f.sync();
    auto* shuffle = f.find<np::IconTextButton>("btn-shuffle");
    auto* loop = f.find<np::IconTextButton>("btn-loop");
    // The background is an optional colour. Comparing with a filled optional makes an unset
    // background fail too.
    EXPECT_EQ(shuffle->style().background, std::optional<std::uint32_t>(0xEFF6FF));
    EXPECT_EQ(shuffle->label()->font().weight(), QFont::DemiBold);
    EXPECT_EQ(loop->style().background, std::optional<std::uint32_t>(0xFFFFFF));
    EXPECT_EQ(loop->icon()->icon_color(), 0x94A3B8u);
}

TEST(PlayerBar, RecordTurnsWithTheAngleAndShowsTheCoverOnlyWhenOneDecodes) {
    BarFixture f;
    f.sync(false, 123.0f);
    auto* vinyl = f.window.findChild<np::MiniVinyl*>();
    ASSERT_NE(vinyl, nullptr);
    EXPECT_FLOAT_EQ(vinyl->angle(), 123.0f);
    EXPECT_FALSE(vinyl->has_cover());
    // A NaN angle must be drawn as 0 and must not leave the previous 123 in place.
    f.sync(false, std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(vinyl->angle(), 0.0f);
    // Bytes that are not a picture show no cover, and are not decoded again next frame.
    auto junk = std::make_shared<larkhome::audio::CoverImage>();
    junk->bytes = {1, 2, 3, 4};
    f.engine.snap.cover = junk;
    f.sync();
    f.sync();
    EXPECT_FALSE(vinyl->has_cover());
    // Both syncs passed the same cover object. The count is 1, so a failed decode is remembered
    // just as a successful one would be.
    EXPECT_EQ(f.covers.decode_count(), 1);
}

// A failure message longer than the bar (the audio device's, with the library's detail) ends in
// "…" and, with the pointer resting on it, shows whole; a press on it still opens the view.
TEST(PlayerBar, ALongFailureMessageIsShortenedAndWholeInItsToolTip) {
    // Built by hand because BarFixture passes engine_commands straight to the bar, and this test
    // first has to add open_now_playing, which engine_commands leaves empty.
    RecordingEngine engine;
    np::CoverCache covers;
    QWidget window;
    auto commands = larkhome::test::engine_commands(engine);
    int opened = 0;
    commands.open_now_playing = [&opened] { ++opened; };
    auto* bar = new np::PlayerBar(commands, covers, &window);
    window.resize(1220, 80);
    bar->resize(1220, 80);
    const std::string message =
        "Could not create the audio stream: ALSA: Couldn't open audio device: No such file or directory "
        "(the output device was unplugged or is used by another program)";
    engine.snap.status_message = message;
    bar->sync({engine.snap, false, 0, false});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* subtitle = window.findChild<larkhome::ui::kit::TextLine*>(QStringLiteral("player-subtitle"));
    ASSERT_TRUE(subtitle && subtitle->isVisible());
    EXPECT_TRUE(subtitle->elided());
    EXPECT_TRUE(subtitle->shown_text().endsWith(QChar(0x2026)));
    EXPECT_TRUE(subtitle->shown_text().startsWith(QStringLiteral("Could not create")));

    // The help event needs the same point twice, in the line's own coordinates and on the screen.
    const QPoint at = subtitle->rect().center();
    QHelpEvent help(QEvent::ToolTip, at, subtitle->mapToGlobal(at));
    // sendEvent delivers at once, so there is no hover delay to wait for and the accepted flag can
    // be read on the next line.
    QApplication::sendEvent(subtitle, &help);
    EXPECT_TRUE(help.isAccepted());
    EXPECT_EQ(QToolTip::text(), QString::fromStdString(message));
    QToolTip::hideText();

    // A short message has nothing hidden and shows no tip of its own.
    engine.snap.status_message = "No sound";
    bar->sync({engine.snap, false, 0, false});
    EXPECT_FALSE(subtitle->elided());
    QHelpEvent again(QEvent::ToolTip, at, subtitle->mapToGlobal(at));
    QApplication::sendEvent(subtitle, &again);
    // Events start out accepted, so false here means that the line and its parents all declined to
    // show a tip.
    EXPECT_FALSE(again.isAccepted());

    // A press on the line reaches the track info as a press anywhere else on it does.
    QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, subtitle->mapTo(&window, at));
    EXPECT_EQ(opened, 1);
}
