// The widget kit: presses, focus, clipping, icon cache and the scroll pane's memory.
#include "ui/kit/box.h"
#include "ui/kit/icon.h"
#include "ui/kit/pressable.h"
#include "ui/kit/scroll_pane.h"
#include "ui/kit/text_line.h"
#include "ui/theme.h"

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace larkhome::ui::kit {
namespace {

// Exercises the kit's widgets one at a time by sending them events or grabbing their pixels,
// mostly in small windows of their own. This picture feeds the icon test: its stroke is
// currentColor, so the colour in the result has to come from the tint. The tests that depend on
// layout, focus or scrolling wait until their window is exposed before they measure or press
// anything.
const char* kSquare =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"2\"><rect x=\"2\" y=\"2\" width=\"20\" height=\"20\"/></svg>";

TEST(Pressable, FiresOnLeftPressOnlyAndNeverTakesFocus) {
    QWidget window;
    auto* field = new QWidget(&window);
    field->setFocusPolicy(Qt::StrongFocus);
    auto* button = new Pressable(Axis::Row, &window);
    button->setGeometry(10, 10, 80, 30);
    int presses = 0;
    button->on_press([&] { ++presses; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Another widget holds the focus before the presses, so a button that took it on a click would
    // show up in the last check.
    field->setFocus();

    QTest::mousePress(button, Qt::RightButton);
    EXPECT_EQ(presses, 0);
    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_EQ(presses, 1);  // on the press, before any release
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(QApplication::focusWidget(), field);
}

TEST(TextLine, ShrinksToNothingAndShowsMarkupAsText) {
    Box row(Axis::Row);
    auto* line = new TextLine;
    line->set_text(QStringLiteral("<b>a very long file name that would widen the window</b>"));
    row.add(line, 1);
    row.resize(60, 20);
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    EXPECT_EQ(line->textFormat(), Qt::PlainText);
    EXPECT_EQ(line->minimumSizeHint().width(), 0);
    EXPECT_LE(line->width(), 60);
    // The row's minimum follows the line's, so a long name cannot force the window wider.
    EXPECT_EQ(row.minimumSizeHint().width(), 0);
    line->set_shrinkable(false);
    EXPECT_GT(line->minimumSizeHint().width(), 60);
}

TEST(TintedIcon, EveryOpaquePixelHasTheTintAndPicturesAreCached) {
    // The lookup captures nothing local, so it stays valid after this test returns. An unknown
    // path yields empty bytes.
    set_icon_source([](const QString& path) {
        return path == QLatin1String("test/square.svg") ? QByteArray(kSquare) : QByteArray();
    });
    // The counter may already include renders from earlier tests, so only differences from this
    // value are compared.
    const std::size_t before = tinted_icon_renders();
    const QImage img = tinted_icon("test/square.svg", 24, 0x2563EB, 2.0).toImage();
    // 24 logical pixels at a scale of 2.0 make 48 real ones.
    EXPECT_EQ(img.size(), QSize(48, 48));
    int opaque = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // Smoothed edge pixels are partly transparent and their colour may be rounded, so only
            // fully opaque ones are compared.
            if (c.alpha() == 255) {
                ++opaque;
                EXPECT_EQ(c.rgb() & 0xFFFFFF, 0x2563EBu);
            }
        }
    // Keeps the loop from passing on an empty picture. The stroke covers 1 to 23 units, at 2
    // pixels each a 44 pixel square with a 36 pixel hole: 1936 - 1296 = 640 pixels.
    EXPECT_GT(opaque, 100);
    tinted_icon("test/square.svg", 24, 0x2563EB, 2.0);
    EXPECT_EQ(tinted_icon_renders(), before + 1);
    tinted_icon("test/square.svg", 24, 0xFFFFFF, 2.0);
    tinted_icon("test/square.svg", 24, 0x2563EB, 1.0);
    tinted_icon("test/square.svg", 16, 0x2563EB, 2.0);
    // Colour, scale and size each changed once, and each needed its own render: 1 + 3 = 4.
    EXPECT_EQ(tinted_icon_renders(), before + 4);
    // An unknown icon is a transparent picture of the right size, not a failure.
    const QImage none = tinted_icon("test/missing.svg", 14, 0, 1.0).toImage();
    EXPECT_EQ(none.size(), QSize(14, 14));
    EXPECT_EQ(none.pixelColor(7, 7).alpha(), 0);
}

TEST(BoxStyle, PaintsBackgroundAndSingleSideBorders) {
    Box box(Axis::Column);
    BoxStyle s;
    s.background = 0xFFFFFF;
    s.right = Border{1, 0xE2E8F0};
    box.set_style(s);
    box.resize(40, 40);
    const QImage img = box.grab().toImage();
    EXPECT_EQ(img.pixel(10, 10) & 0xFFFFFF, 0xFFFFFFu);
    // In a box 40 wide the one-pixel right border is the column x = 39.
    EXPECT_EQ(img.pixel(39, 10) & 0xFFFFFF, 0xE2E8F0u);
}

TEST(ScrollPane, KeepsOffsetAndPendingRequestAcrossHideAndShow) {
    QWidget window;
    auto* lay = new QVBoxLayout(&window);
    auto* pane = new ScrollPane;
    auto* content = new QWidget;
    // In a window 300 high this leaves at least 1700 to scroll, so neither 500 nor 1200 is
    // clamped.
    content->setMinimumHeight(2000);
    pane->setWidget(content);
    lay->addWidget(pane);
    window.resize(200, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    pane->verticalScrollBar()->setValue(500);
    pane->hide();
    EXPECT_EQ(pane->offset(), 500);
    pane->show();
    EXPECT_EQ(pane->verticalScrollBar()->value(), 500);

    pane->hide();
    pane->scroll_to(1200);  // asked while hidden: kept
    EXPECT_TRUE(pane->has_pending());
    pane->show();
    // The request made while hidden wins over the remembered 500, and applying it clears the
    // pending flag.
    EXPECT_EQ(pane->verticalScrollBar()->value(), 1200);
    EXPECT_FALSE(pane->has_pending());

    pane->scroll_to_top();
    EXPECT_EQ(pane->verticalScrollBar()->value(), 0);
}

}  // namespace
}  // namespace larkhome::ui::kit
