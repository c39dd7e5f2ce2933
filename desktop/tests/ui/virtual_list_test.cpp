// The uniform-row virtual list: geometry, row pool and rebinding, deferred scrolling.
#include "ui/kit/virtual_list.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <map>

namespace larkhome::ui::kit {
namespace {

// The range is half open, first row to one past the last, and a partly visible row counts. With 74
// px rows, offset 74 puts the bottom edge at 674, inside row 9, so the range is {1, 10}.
TEST(UniformListGeometry, Table) {
    struct Case {
        const char* name;
        std::size_t count;
        int viewport;
        int offset;
        std::pair<std::size_t, std::size_t> range;
    };
    // The last offset is 739400 (740000 - 600), which falls inside row 9991, so nine rows remain
    // up to the end. A zero viewport gives an empty range even though the list has rows.
    const Case cases[] = {
        {"empty", 0, 600, 0, {0, 0}},
        {"fewer rows than the viewport", 3, 600, 0, {0, 3}},
        {"top of a long list", 10000, 600, 0, {0, 9}},  // 600 / 74 = 8.1 rows
        {"half a row scrolled", 10000, 600, 37, {0, 9}},
        {"one row scrolled", 10000, 600, 74, {1, 10}},
        {"end of the list", 10000, 600, 74 * 10000 - 600, {9991, 10000}},
        {"no viewport yet", 10000, 0, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        UniformListGeometry g{c.count, 74, 0, c.viewport};
        EXPECT_EQ(g.visible_range(c.offset), c.range) << c.name;
    }
}

// The 12 px extra adds to the content height, 7412, so the largest offset is 6812. Row 99 starts
// at 7326 and is therefore held to 6812.
TEST(UniformListGeometry, ScrollTargets) {
    UniformListGeometry g{100, 74, 12, 600};
    EXPECT_EQ(g.content_height(), 100 * 74 + 12);
    EXPECT_EQ(g.offset_for(0, ScrollAlign::Top), 0);
    EXPECT_EQ(g.offset_for(10, ScrollAlign::Top), 740);
    // Row top plus half a row minus half the viewport: 477.
    EXPECT_EQ(g.offset_for(10, ScrollAlign::Center), 740 + 37 - 300);
    EXPECT_EQ(g.offset_for(1, ScrollAlign::Center), 0);               // clamped at the top
    EXPECT_EQ(g.offset_for(99, ScrollAlign::Top), g.max_offset());    // clamped at the end
    EXPECT_EQ(g.offset_for(5000, ScrollAlign::Top), g.max_offset());  // past the end
    EXPECT_EQ((UniformListGeometry{0, 74, 0, 600}).offset_for(3, ScrollAlign::Top), 0);
    // Nearest also takes the current offset and moves only if the row is not fully in view. Row 5
    // spans 370 to 444, inside 0 to 600; row 20 ends at 1554, so the offset becomes 954.
    EXPECT_EQ(g.offset_for(5, ScrollAlign::Nearest, 0), 0);               // already in view
    EXPECT_EQ(g.offset_for(20, ScrollAlign::Nearest, 0), 21 * 74 - 600);  // just enough down
    EXPECT_EQ(g.offset_for(2, ScrollAlign::Nearest, 1000), 148);          // just enough up
}

// A list whose rows are labels; counts the binds per index.
struct ListFixture {
    VirtualList list;
    int made = 0;
    std::map<std::size_t, int> binds;

    // The default height of 600 is what the row counts in the tests below rest on. Both callbacks
    // capture `this`, so the fixture has to outlive any use of the list.
    explicit ListFixture(std::size_t count, QSize size = {400, 600}) {
        list.set_row_height(74);
        list.set_rows(
            [this](QWidget* parent) {
                ++made;
                return new QLabel(parent);
            },
            [this](QWidget* row, std::size_t i) {
                // Indexing adds an entry on the first bind, so `binds.size()` is the number of
                // different rows bound, not the number of bind calls.
                ++binds[i];
                static_cast<QLabel*>(row)->setText(QString::number(i));
            });
        list.set_count(count);
        list.resize(size);
    }
    // Also checks that each label's text matches its index, so a reused widget that was not
    // rebound fails in any test that calls this.
    [[nodiscard]] std::vector<std::size_t> shown() const {
        std::vector<std::size_t> out;
        for (auto& [w, i] : list.visible_rows()) {
            EXPECT_EQ(static_cast<QLabel*>(w)->text(), QString::number(i));
            out.push_back(i);
        }
        return out;
    }
};

TEST(VirtualList, TenThousandItemsMakeOnlyTheRowsInView) {
    ListFixture f(10000);
    f.list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.list));
    const auto shown = f.shown();
    // Stops the test here when no row is shown, since `front()` on an empty vector is undefined.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), 0u);
    // The extra row is for offsets between rows: at offset 70 the viewport ends at 670, so rows 0
    // to 9 all show.
    EXPECT_LE(f.made, 10);  // 600 / 74 rounded up, plus one
    EXPECT_EQ(f.list.created_rows(), std::size_t(f.made));
    // Equal sizes mean no row outside the view was bound.
    EXPECT_EQ(f.binds.size(), shown.size());

    // Scrolling a long way reuses the same widgets.
    f.list.set_offset(74 * 5000);
    EXPECT_EQ(f.shown().front(), 5000u);
    EXPECT_LE(f.made, 10);
}

TEST(VirtualList, ScrollingOneRowBindsOnlyTheRowThatCameIn) {
    ListFixture f(1000);
    f.list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.list));
    // Drops the binds of the first layout, so only those caused by the scroll are counted.
    f.binds.clear();
    f.list.set_offset(74);
    EXPECT_EQ(f.binds.size(), 1u);
    // The view goes from rows 0 to 8 to rows 1 to 9, and the eight rows that stay must not be
    // bound again.
    EXPECT_EQ(f.binds.begin()->first, 9u);
}

TEST(VirtualList, WheelScrolls) {
    ListFixture f(1000);
    f.list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.list));
    const QPoint at(100, 100);
    // An angle delta of -120 is one wheel notch towards the user; the pixel delta is left empty,
    // as with an ordinary mouse.
    QWheelEvent wheel(at, f.list.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(f.list.viewport(), &wheel);
    EXPECT_GT(f.list.offset(), 0);
}

TEST(VirtualList, ScrollToWaitsForTheNextLayout) {
    ListFixture f(1000);
    // Asked before the list was ever shown: kept until it is laid out.
    f.list.scroll_to(500, ScrollAlign::Top);
    // Runs the event loop once while the list is hidden, to show that this does not use up the
    // request.
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.list.has_pending_scroll());
    f.list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.list));
    EXPECT_FALSE(f.list.has_pending_scroll());
    EXPECT_EQ(f.shown().front(), 500u);

    // While shown it lands at the next layout, with the count as it is then.
    f.list.scroll_to(10, ScrollAlign::Center);
    EXPECT_TRUE(f.list.has_pending_scroll());
    // The count changes before control returns to the event loop, and the pending scroll to row 10
    // is settled within this call against five rows.
    f.list.set_count(5);
    EXPECT_FALSE(f.list.has_pending_scroll());
    EXPECT_EQ(f.list.offset(), 0);  // five rows fit: nothing to scroll
    f.list.set_count(1000);
    f.list.scroll_to(10, ScrollAlign::Center);
    // Here nothing forces a layout, so the check keeps running the event loop until the request
    // has been applied.
    QTRY_VERIFY(!f.list.has_pending_scroll());
    EXPECT_EQ(f.list.offset(), 740 + 37 - 300);
}

TEST(VirtualList, NewCountRebindsAndClampsTheOffset) {
    ListFixture f(1000);
    f.list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.list));
    f.list.set_offset(74 * 900);
    f.binds.clear();
    // Five rows take 370 px, less than the viewport, so the old offset of 66600 has to drop to 0.
    f.list.set_count(5);
    EXPECT_EQ(f.list.offset(), 0);
    EXPECT_EQ(f.shown(), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    f.list.set_count(0);
    EXPECT_TRUE(f.shown().empty());
}

TEST(VirtualList, KeepsItsOffsetAcrossHideAndShow) {
    ListFixture f(1000);
    f.list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.list));
    // Not a multiple of 74: row 16 starts at 1184, so the 50 px into that row must survive too.
    f.list.set_offset(1234);
    f.list.hide();
    f.list.show();
    EXPECT_EQ(f.list.offset(), 1234);
}

}  // namespace
}  // namespace larkhome::ui::kit
