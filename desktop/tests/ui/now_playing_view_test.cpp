// The now-playing layer on the offscreen platform: lyric follow, the queue
// panel's centring, progress presses, and presses that must never reach the
// main window underneath.
#include "player_fakes.h"
#include "ui/kit/icon.h"
#include "ui/kit/text_line.h"
#include "ui/kit/virtual_list.h"
#include "ui/now_playing/cover_cache.h"
#include "ui/now_playing/icon_text_button.h"
#include "ui/now_playing/lyrics_panel.h"
#include "ui/now_playing/now_playing_view.h"
#include "ui/now_playing/press_bar.h"
#include "ui/now_playing/queue_panel.h"
#include "ui/now_playing/stage_layout.h"
#include "ui/now_playing/turntable.h"

#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace np = larkhome::ui::now_playing;
using larkhome::LyricLine;
using larkhome::ResourceItem;
using larkhome::test::RecordingEngine;

namespace {

// Stands for the main window under the layer: counts every press it receives.
class Below : public QWidget {
public:
    using QWidget::QWidget;
    int presses = 0;

protected:
    // The base class is not called, so the event stays accepted and ends here. A press that gets
    // through is thus counted once, not again by the parent.
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// Holds a fake engine, the cover cache and a window with two children: a counting widget and the
// view over it. Engine and covers are declared before the window, so the view, which the window
// deletes, goes while both still exist. Commands change only the engine or show_queue; the view
// shows nothing new until sync is called.
struct ViewFixture {
    RecordingEngine engine;
    np::CoverCache covers;
    Below window;
    Below* content;
    np::NowPlayingView* view;
    bool show_queue = false;

    ViewFixture() {
        window.resize(1220, 780);
        // Created before the view and of the same size, so it lies underneath: Qt stacks later
        // siblings on top.
        content = new Below(&window);
        content->setGeometry(0, 0, 1220, 780);
        auto commands = larkhome::test::engine_commands(engine);
        // Returns the current row only when the panel opens, which is what the view centres on. On
        // closing it returns nothing, so the list is left where it was. It must be set before the
        // commands go to the view.
        commands.toggle_queue_panel = [this]() -> std::optional<std::size_t> {
            show_queue = !show_queue;
            return show_queue ? engine.snapshot().current_index : std::nullopt;
        };
        view = new np::NowPlayingView(commands, covers, &window);
        view->setGeometry(0, 0, 1220, 780);
    }
    void sync(bool zh = false) { view->sync({engine.snap, zh, show_queue, 0, -30}); }
    void show() {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    template <class T>
    T* find(const QString& id) {
        T* w = window.findChild<T*>(id);
        // A function that returns a value cannot use ASSERT, so a missing widget is reported here
        // and null is still returned.
        EXPECT_NE(w, nullptr) << id.toStdString();
        return w;
    }
    // Whether `w` lies wholly inside the visible part of its scroll area.
    static bool in_view(QWidget* w, QAbstractScrollArea* area) {
        // Moved into the viewport's coordinates, where a line scrolled off the top has a negative
        // y and fails the check below.
        const QRect r(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
        return area->viewport()->rect().contains(r);
    }
};

std::vector<LyricLine> many_lines(int n) {
    std::vector<LyricLine> lines;
    lines.reserve(n);
    for (int i = 0; i < n; ++i) lines.push_back({"line " + std::to_string(i), i * 5.0});
    return lines;
}

std::vector<ResourceItem> queue_of(int n) {
    std::vector<ResourceItem> q(n);
    // Only the name is filled in; the tests tell queue rows apart by index.
    for (int i = 0; i < n; ++i) q[i].name = "song " + std::to_string(i) + ".flac";
    return q;
}

}  // namespace

TEST(NowPlayingView, OpeningScrollsTheLyricsToTheCurrentLine) {
    ViewFixture f;
    f.engine.snap.queue = queue_of(1);
    f.engine.snap.current_index = 0;
    f.engine.snap.lyrics = many_lines(80);
    f.engine.snap.position_secs = 300.02;  // line 60 (t = 300.07)
    f.sync();
    // The render pass asks for the scroll in the frame the view opens.
    f.view->scroll_lyrics_to(60);
    f.show();
    auto* pane = f.find<QScrollArea>("np-lyrics-scroller");
    QWidget* line = f.find<QWidget>("np-lyric-60");
    // The scroll was asked for before the window was shown and laid out, so the result is polled
    // for up to two seconds.
    QTRY_VERIFY_WITH_TIMEOUT(ViewFixture::in_view(line, pane), 2000);
    EXPECT_GT(pane->verticalScrollBar()->value(), 0);
    EXPECT_FALSE(ViewFixture::in_view(f.find<QWidget>("np-lyric-0"), pane));
    // The active line is the large accent one.
    EXPECT_EQ(line->font().pixelSize(), 20);
    EXPECT_EQ(f.find<QWidget>("np-lyric-59")->font().pixelSize(), 15);
}

TEST(NowPlayingView, LyricLinesAreRebuiltOnlyWhenTheLinesChange) {
    ViewFixture f;
    f.engine.snap.lyrics = many_lines(5);
    f.sync();
    for (int i = 0; i < 10; ++i) {
        f.engine.snap.position_secs = i;
        f.sync();
    }
    EXPECT_EQ(f.view->lyrics()->rebuilds(), 1);
    f.engine.snap.lyrics = many_lines(6);
    f.sync();
    EXPECT_EQ(f.view->lyrics()->rebuilds(), 2);
    EXPECT_EQ(f.view->lyrics()->line_count(), 6u);
}

TEST(NowPlayingView, LyricPressSeeksAndGoesNoFurther) {
    ViewFixture f;
    f.engine.snap.lyrics = {{"a", 0.0}, {"b", 42.5}};
    f.sync();
    f.show();
    QWidget* line = f.find<QWidget>("np-lyric-1");
    // The press below uses the line's height, which is settled only once the layout has run.
    QTRY_VERIFY_WITH_TIMEOUT(line->isVisible() && line->height() > 0, 2000);
    QTest::mousePress(line, Qt::LeftButton, {}, QPoint(5, line->height() / 2));
    ASSERT_EQ(f.engine.seeks.size(), 1u);
    EXPECT_DOUBLE_EQ(f.engine.seeks[0], 42.5);
    // Either counter would show a leak: content if the press fell through the layer, window if it
    // was passed up to the parent.
    EXPECT_EQ(f.content->presses + f.window.presses, 0);
}

TEST(NowPlayingView, PressesOnTheLayerNeverReachTheWindowBelow) {
    ViewFixture f;
    f.sync();
    f.show();
    // An empty corner of the stage, the header's middle, the bottom bar's edge, the turntable.
    for (QPoint p : {QPoint(5, 300), QPoint(610, 28), QPoint(3, 770), QPoint(300, 400)}) {
        // childAt picks the deepest visible widget at the point, as a real click would, and the
        // point is then converted to that widget's coordinates. If nothing on the layer accepts
        // the press, Qt passes it up the parents until the window counts it.
        QWidget* target = f.window.childAt(p);
        ASSERT_NE(target, nullptr);
        QTest::mousePress(target, Qt::LeftButton, {}, target->mapFrom(&f.window, p));
    }
    EXPECT_EQ(f.content->presses, 0);
    EXPECT_EQ(f.window.presses, 0);
    EXPECT_TRUE(f.engine.commands.empty());
}

TEST(NowPlayingView, QueuePanelOpensCentredOnTheCurrentRowAndBuildsOnlyVisibleRows) {
    ViewFixture f;
    f.engine.snap.queue = queue_of(500);
    // Row 250 of 500 has plenty of rows on both sides, so the ends of the scroll range cannot keep
    // it from being centred.
    f.engine.snap.current_index = 250;
    f.sync();
    f.show();
    QTest::mousePress(f.find<QWidget>("np-queue-toggle"), Qt::LeftButton, {}, QPoint(4, 4));
    ASSERT_TRUE(f.show_queue);
    // The press has only flipped show_queue and asked for the scroll; the panel opens with this
    // sync.
    f.sync();
    auto* list = f.find<larkhome::ui::kit::VirtualList>("np-queue-uniform-list");
    // Both conditions are needed: no pending scroll could also mean that none was asked for, and
    // the offset shows that it took effect.
    QTRY_VERIFY_WITH_TIMEOUT(!list->has_pending_scroll() && list->offset() > 0, 2000);
    QWidget* row = f.find<QWidget>("np-q-250");
    ASSERT_TRUE(row->isVisible());
    const int row_centre = row->mapTo(list->viewport(), row->rect().center()).y();
    EXPECT_NEAR(row_centre, list->viewport()->height() / 2.0, np::QueuePanel::kRowPitch);
    // Rows in view plus 2 for those cut off at the edges: a viewport 420 high would allow 420 / 42
    // + 2 = 12 of the 500.
    EXPECT_LE(list->created_rows(), std::size_t(list->viewport()->height() / 42 + 2));
    // Row names are drawn light on the dark panel (not in the palette's dark text colour).
    const QImage pic = f.find<QWidget>("np-q-251")->grab().toImage();
    // Counts pixels with a grey level above 176. Dark text on the dark panel would leave hardly
    // any, while thin light letters easily pass ten.
    int light = 0;
    for (int y = 0; y < pic.height(); ++y)
        for (int x = 0; x < pic.width(); ++x)
            if (qGray(pic.pixel(x, y)) > 0xB0) ++light;
    EXPECT_GT(light, 10);
    QTest::mousePress(f.find<QWidget>("np-q-251"), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_EQ(f.engine.played, (std::vector<std::size_t>{251}));
    EXPECT_EQ(f.content->presses, 0);
    // Closing the panel does not scroll.
    const int before = list->offset();
    QTest::mousePress(f.find<QWidget>("np-queue-toggle"), Qt::LeftButton, {}, QPoint(4, 4));
    f.sync();
    EXPECT_FALSE(f.show_queue);
    EXPECT_EQ(list->offset(), before);
}

TEST(NowPlayingView, ProgressPressSeeksByTheFractionOfTheBuiltDuration) {
    ViewFixture f;
    f.engine.snap.duration_secs = 240;
    f.sync();
    f.show();
    auto* bar = f.find<np::PressBar>("np-progress-bar");
    // With more than 400 pixels for 240 seconds, one pixel is worth under 0.6 seconds, which keeps
    // the tolerance below tight.
    ASSERT_GT(bar->width(), 400);
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(bar->width() / 4, 9));
    ASSERT_EQ(f.engine.seeks.size(), 1u);
    // A quarter of 240 is 60 seconds. Whole-number division can put the press just short of the
    // quarter, hence the tolerance of one pixel's worth of time.
    EXPECT_NEAR(f.engine.seeks[0], 60.0, 240.0 / bar->width());
    f.engine.snap.duration_secs = 0;
    f.sync();
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(bar->width() / 4, 9));
    // With a duration of zero there is nothing to take a fraction of, so the press sends no seek
    // and the count stays at 1.
    EXPECT_EQ(f.engine.seeks.size(), 1u);
}

TEST(NowPlayingView, TextsOfAnIdleViewInBothLanguages) {
    ViewFixture f;
    f.engine.snap.queue = {};
    // An index past the end of the empty queue must read as no track instead of reaching into the
    // queue.
    f.engine.snap.current_index = 5;
    f.sync();
    auto texts = [&] {
        QStringList all;
        // findChildren also returns hidden widgets, so the texts can be read although this window
        // is never shown.
        for (auto* t : f.window.findChildren<QLabel*>()) all << t->text();
        return all;
    };
    EXPECT_TRUE(texts().contains("Quillnest"));
    EXPECT_TRUE(texts().contains("Ready to play"));
    EXPECT_TRUE(texts().contains("Playing Queue (0)"));
    EXPECT_TRUE(texts().contains("Select an audio track to start listening"));
    EXPECT_EQ(texts().count("00:00"), 2);
    // The same view is synced again in Chinese, so the texts already on it must be replaced.
    f.sync(true);
    EXPECT_TRUE(texts().contains(QString::fromUtf8("等待播放")));
    EXPECT_TRUE(texts().contains(QString::fromUtf8("收起 (Esc)")));
}

struct StageCase {
    // Also becomes the end of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    int width, height;
    bool queue;
    // Rectangles are x, y, width, height. An empty queue_rect is expected when the queue is
    // closed.
    np::RectI turntable, lyrics, queue_rect;
};

class StageLayout : public testing::TestWithParam<StageCase> {};

TEST_P(StageLayout, Places) {
    const auto& c = GetParam();
    const np::StageRects r = np::stage_layout(c.width, c.height, c.queue);
    EXPECT_EQ(r.turntable, c.turntable);
    EXPECT_EQ(r.lyrics, c.lyrics);
    EXPECT_EQ(r.queue, c.queue_rect);
    // Covered exactly when the lyrics would otherwise be narrower than usable.
    EXPECT_EQ(r.lyrics_covered, c.queue && r.lyrics == r.queue) << c.name;
    // From 960 up, lyrics that are not covered keep their minimum width, whether they stand beside
    // the record or under it as in queue_at_960_tall.
    if (!r.lyrics_covered && c.queue && c.width >= 960) {
        EXPECT_GE(r.lyrics.width, np::kLyricsMinWidth);
    }
}

// The heights fit a padding of 24 above and below. At 628 that leaves 580: the record sits at 24 +
// (580 - 410) / 2 = 109, and the panels take 84 percent, 487, starting at 70. In the tall case
// record, gap and lyrics stack to 410 + 16 + 205 = 631, centred at 84. With a negative size the
// space inside counts as 0, so the record is centred on 24 and the lyrics shrink to nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, StageLayout,
    testing::Values(
        // 1220 wide: 380 + 56 + 500 = 936 centred in 1124.
        StageCase{"wide", 1220, 628, false, {142, 109, 380, 410}, {578, 70, 500, 487}, {}},
        // With the queue: 380 + 32 + lyrics + 32 + 330 in 1156.
        StageCase{"queue", 1220, 628, true, {32, 109, 380, 410}, {444, 70, 382, 487}, {858, 70, 330, 487}},
        // Too narrow for lyrics beside the queue and too low for them under the record: the
        // queue panel covers them; the row starts at the padding.
        StageCase{"narrow", 400, 500, true, {32, 45, 380, 410}, {444, 60, 330, 379}, {444, 60, 330, 379}},
        // 960 x 640: 896 - 774 would leave the lyrics 122 wide; the stage is 488 high.
        StageCase{
            "queue_at_960", 960, 488, true, {109, 39, 380, 410}, {521, 59, 330, 369}, {521, 59, 330, 369}},
        // As narrow but tall: the lyrics go under the record, as wide as it.
        StageCase{"queue_at_960_tall",
                  960,
                  800,
                  true,
                  {109, 84, 380, 410},
                  {109, 510, 380, 205},
                  {521, 84, 330, 631}},
        // Just wide enough: 32 + 380 + 32 + 240 + 32 + 330 + 32.
        StageCase{"queue_least_usable",
                  1078,
                  488,
                  true,
                  {32, 39, 380, 410},
                  {444, 59, 240, 369},
                  {716, 59, 330, 369}},
        StageCase{"negative", -5, -5, false, {48, 24 - 205, 380, 410}, {484, 24, 0, 0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });
