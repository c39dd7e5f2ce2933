// The wrapping flow layout: line breaks, gaps and the height it needs for a width.
#include "ui/kit/flow_layout.h"

#include <gtest/gtest.h>

#include <QWidget>

namespace larkhome::ui::kit {
namespace {

// Every tile is 180 square with a 12 gap, so tile i sits on a 192 grid and both height and
// positions follow from the tiles per line.
TEST(FlowLayout, WrapsAtTheWidth) {
    struct Case {
        const char* name;
        int tiles;
        int width;
        int per_line;
        int height;
    };
    // 180-wide tiles with 12 between them: n tiles need 192 n - 12.
    const Case cases[] = {
        {"one tile", 1, 1000, 1, 180},
        {"exactly five fit", 5, 948, 5, 180},
        {"one pixel short of five", 5, 947, 4, 180 + 12 + 180},
        {"narrower than one tile", 3, 100, 1, 3 * 180 + 2 * 12},
        {"seven over two lines", 7, 948, 5, 180 + 12 + 180},
        {"none", 0, 948, 0, 0},
    };
    for (const Case& c : cases) {
        QWidget host;
        auto* flow = new FlowLayout(&host, 12, 12);
        std::vector<QWidget*> tiles;
        for (int i = 0; i < c.tiles; ++i) {
            auto* w = new QWidget(&host);
            w->setFixedSize(180, 180);
            flow->addWidget(w);
            tiles.push_back(w);
        }
        EXPECT_EQ(flow->heightForWidth(c.width), c.height) << c.name;
        flow->setGeometry(QRect(0, 0, c.width, c.height));
        for (int i = 0; i < c.tiles; ++i) {
            // In the seven-tile case tile 5 gives 5 % 5 = 0 and 5 / 5 = 1, so it starts the second
            // line at (0, 192).
            const QPoint at(i % c.per_line * 192, i / c.per_line * 192);
            EXPECT_EQ(tiles[i]->geometry().topLeft(), at) << c.name << " tile " << i;
        }
    }
}

TEST(FlowLayout, MarginsAndClear) {
    QWidget host;
    auto* flow = new FlowLayout(&host, 14, 14);
    flow->setContentsMargins(20, 20, 20, 20);
    for (int i = 0; i < 3; ++i) {
        auto* w = new QWidget(&host);
        w->setFixedSize(280, 100);
        flow->addWidget(w);
    }
    // Margins count against the width: 908 fits all three tiles exactly, while 614 in the next
    // check fits two and wraps the third.
    EXPECT_EQ(flow->heightForWidth(40 + 280 * 3 + 28), 20 + 100 + 20);
    EXPECT_EQ(flow->heightForWidth(40 + 280 * 2 + 14), 20 + 100 + 14 + 100 + 20);
    flow->clear();
    EXPECT_EQ(flow->count(), 0);
    // No event loop runs here, so the tiles must have left the host by the time clear() returns.
    EXPECT_TRUE(host.findChildren<QWidget*>().isEmpty());
}

}  // namespace
}  // namespace larkhome::ui::kit
