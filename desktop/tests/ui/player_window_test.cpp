// The player views as the window builds them: bound to a real LarkhomeApp (on the
// controller's fakes) through a weak reference and fed by the render pass.
#include "ui/kit/virtual_list.h"
#include "ui/now_playing/now_playing_view.h"
#include "ui/views/views.h"
#include "views_test_app.h"

#include <QAbstractScrollArea>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using larkhome::ui::ViewContext;
using larkhome::ui::ViewEnv;
namespace views = larkhome::ui::views;

// Both views become children of the window, which is declared after the test app and so destroyed
// before it. The layer covers the whole window, including the bar's strip from y = 700 to 780.
struct PlayerWindow {
    larkhome::ui::testing::ViewsTestApp t;
    QWidget window;
    larkhome::ui::View* bar;
    larkhome::ui::View* layer;

    PlayerWindow() {
        const ViewEnv env{t.app, nullptr};
        bar = views::make_player_bar(env);
        layer = views::make_now_playing(env);
        bar->setParent(&window);
        layer->setParent(&window);
        window.resize(1220, 780);
        bar->setGeometry(0, 700, 1220, 80);
        layer->setGeometry(0, 0, 1220, 780);
        layer->hide();
    }
    // One frame the way the window draws it.
    void render() {
        const larkhome::app::Frame frame = t.frame();
        const ViewContext ctx{*t.app, frame};
        bar->sync(ctx);
        // The layer is synced only while it is open, and before it becomes visible, so that it
        // never appears with old content. Raising it keeps it above the bar where the two overlap.
        if (t.app->now_playing_open()) layer->sync(ctx);
        layer->setVisible(t.app->now_playing_open());
        layer->raise();
    }
    QWidget* find(const char* id) {
        QWidget* w = window.findChild<QWidget*>(QString::fromLatin1(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }
};

}  // namespace

TEST(PlayerWindow, OpeningTheViewFromTheBarScrollsTheLyricsToTheCurrentLine) {
    PlayerWindow w;
    auto& snap = w.t.playback_state();
    snap.queue = {larkhome::ui::testing::resource(1, "a.mp3", "Jazz", "audio")};
    snap.current_index = 0;
    std::vector<larkhome::LyricLine> lines;
    lines.reserve(60);
    for (int i = 0; i < 60; ++i) lines.push_back({"line " + std::to_string(i), i * 4.0});
    snap.lyrics = lines;
    snap.position_secs = 200.0;                                              // line 50
    // The stale value equals the line that is wanted. If opening the view did not reset it, the
    // line would not count as changed and nothing would set off the scroll.
    larkhome::app::LarkhomeAppTestAccess::active_lyric_line(*w.t.app) = 50;  // stale from an earlier opening
    w.render();
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));

    // Taken before the press, since earlier steps may already have asked for redraws.
    const int redraws = w.t.host.redraws;
    QTest::mousePress(w.find("player-track-info"), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(w.t.app->now_playing_open());
    EXPECT_FALSE(w.t.app->active_lyric_line().has_value());
    EXPECT_EQ(w.t.app->last_frame_at(), w.t.app->now());
    EXPECT_GT(w.t.host.redraws, redraws);

    w.render();  // the first frame of the open view
    auto* pane = w.window.findChild<QAbstractScrollArea*>("np-lyrics-scroller");
    QWidget* line = w.find("np-lyric-50");
    ASSERT_NE(pane, nullptr);
    // Maps the line into the viewport's coordinates and asks for all of it to be inside; a line
    // cut off at an edge does not count.
    auto in_view = [&] {
        const QRect r(line->mapTo(pane->viewport(), QPoint(0, 0)), line->size());
        return pane->viewport()->rect().contains(r);
    };
    // The scroll may take several turns of the event loop, so the check is repeated for up to two
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(in_view(), 2000);
}

TEST(PlayerWindow, MuteToastAndTransportGoThroughTheWindowObject) {
    PlayerWindow w;
    // Starts muted, so the toggle must report "Unmuted".
    w.t.playback_state().muted = true;
    w.render();
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    QTest::mousePress(w.find("btn-mute"), Qt::LeftButton, {}, QPoint(4, 4));
    ASSERT_TRUE(w.t.app->toast().has_value());
    EXPECT_EQ(w.t.app->toast()->message, "Unmuted");
    QTest::mousePress(w.find("btn-audio-next"), Qt::LeftButton, {}, QPoint(4, 4));
    QTest::mousePress(w.find("btn-toggle-lyrics"), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_TRUE(w.t.app->lyrics_drawer_open());
    // Two calls for three presses: the lyrics button changes only the window's own state and never
    // reaches the engine.
    EXPECT_EQ(w.t.take_engine_calls(), (std::vector<std::string>{"toggle_mute", "next"}));
}

TEST(PlayerWindow, QueueToggleAndCloseChangeTheWindowFields) {
    PlayerWindow w;
    auto& snap = w.t.playback_state();
    std::vector<larkhome::ResourceItem> queue;
    queue.reserve(200);
    // 200 rows with number 150 current make the list far taller than its pane, so showing the
    // current row needs a real scroll.
    for (int i = 0; i < 200; ++i) queue.push_back(larkhome::ui::testing::resource(i, "t.mp3", "f", "audio"));
    snap.queue = queue;
    snap.current_index = 150;
    w.t.app->open_now_playing();
    w.render();
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    QTest::mousePress(w.find("np-queue-toggle"), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_TRUE(w.t.app->show_queue());
    // The press only flips the field. The list is looked up after a render, which brings the new
    // state to the views.
    w.render();
    auto* list = w.window.findChild<larkhome::ui::kit::VirtualList*>("np-queue-uniform-list");
    ASSERT_NE(list, nullptr);
    // Waits for both conditions, because the offset alone could be above zero while a scroll is
    // still under way.
    QTRY_VERIFY_WITH_TIMEOUT(list->offset() > 0 && !list->has_pending_scroll(), 2000);
    QTest::mousePress(w.find("np-close-btn"), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_FALSE(w.t.app->now_playing_open());
    // Closing also folds the queue away, so the next opening starts without it.
    EXPECT_FALSE(w.t.app->show_queue());
}

TEST(PlayerWindow, PressesAfterTheWindowObjectIsGoneDoNothing) {
    PlayerWindow w;
    w.render();
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    // Held separately so that the recorded calls can still be read once the app is gone.
    auto audio = w.t.fx.audio;
    // The views hold the app only weakly. From here on their presses find no object and must end
    // quietly, without touching freed memory or calling the engine.
    w.t.app.reset();
    QTest::mousePress(w.find("btn-audio-next"), Qt::LeftButton, {}, QPoint(4, 4));
    QTest::mousePress(w.find("player-track-info"), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_TRUE(audio->calls.empty());
}
