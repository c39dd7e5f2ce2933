// The collections grid, the photos grid and the lightbox on a real LarkhomeApp: cards and their
// buttons, paging, tile presses, wrap-around, backdrop versus picture presses, hostile pictures.
#include "image_test_files.h"
#include "ui/kit/image_view.h"
#include "ui/kit/scroll_pane.h"
#include "ui/kit/text_line.h"
#include "ui/views/collections_view.h"
#include "ui/views/lightbox_view.h"
#include "ui/views/photos_view.h"
#include "views_test_app.h"

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

namespace larkhome::ui::views {
namespace {

using testing::resource;
using testing::ViewsTestApp;

QWidget* find(QWidget& root, const QString& id) { return root.findChild<QWidget*>(id); }
QString qid(const std::string& prefix, int n) {
    return QString::fromStdString(prefix + resource(n, "", "", "").id);
}

void press(QWidget* w, QPoint at = {-1, -1}) {
    ASSERT_NE(w, nullptr);
    QTest::mousePress(w, Qt::LeftButton, {}, at == QPoint(-1, -1) ? w->rect().center() : at);
}

std::vector<QString> texts(QWidget* w) {
    std::vector<QString> out;
    for (auto* t : w->findChildren<kit::TextLine*>()) out.push_back(t->text());
    return out;
}

TEST(CollectionsView, CardsAndButtons) {
    ViewsTestApp f;
    f.set_library({resource(0, "a.mp3", "Night Drive", "audio"), resource(1, "clip.mp4", "Videos", "video"),
                   resource(2, "b.jpg", "Night Drive", "image"), resource(3, "c.mp3", "Night Drive", "audio"),
                   resource(4, "d.mp4", "Videos", "video")});
    f.show(app::NavTab::Playlists);
    int main_to_top = 0;
    CollectionsView view(f.app, [&] { ++main_to_top; });
    view.resize(900, 600);
    const auto sync = [&] {
        const app::Frame frame = f.frame();
        const ViewContext ctx{*f.app, frame};
        const bool any = view.has_content(ctx);
        view.sync(ctx);
        return any;
    };
    ASSERT_TRUE(sync());
    EXPECT_EQ(view.card_count(), 2u);
    auto* browse = find(view, "pl-open-Night Drive");
    ASSERT_NE(browse, nullptr);
    EXPECT_NE(find(view, "pl-play-Night Drive"), nullptr);
    EXPECT_NE(find(view, "pl-open-Videos"), nullptr);
    EXPECT_EQ(find(view, "pl-play-Videos"), nullptr);  // no audio, no Play All
    const auto card = texts(browse->parentWidget()->parentWidget());
    EXPECT_NE(std::find(card.begin(), card.end(), "3 items"), card.end());

    press(find(view, "pl-play-Night Drive"));
    EXPECT_EQ(f.take_engine_calls(), (std::vector<std::string>{"play_queue 2 0"}));
    ASSERT_EQ(f.queued().size(), 2u);
    EXPECT_EQ(f.queued()[0].name, "a.mp3");
    EXPECT_EQ(f.queued()[1].name, "c.mp3");
    EXPECT_EQ(f.app->toast()->message, "Playing collection \"Night Drive\"");

    const int scrolls = f.host.scrolls_to_top;
    press(find(view, "pl-open-Videos"));
    EXPECT_EQ(f.app->selected_collection(), std::optional<std::string>("Videos"));
    EXPECT_TRUE(f.app->list_dirty());
    EXPECT_EQ(f.host.scrolls_to_top, scrolls + 1);
    EXPECT_EQ(main_to_top, 1);

    // The same grouping keeps the cards; a search that leaves nothing asks for the empty state.
    QWidget* before = find(view, "pl-open-Videos");
    EXPECT_TRUE(sync());
    EXPECT_EQ(find(view, "pl-open-Videos"), before);
    f.app->on_search_changed("zzz");
    EXPECT_FALSE(sync());
    EXPECT_EQ(view.card_count(), 0u);
}

struct PhotosFixture : ViewsTestApp {
    kit::ImageLoader loader;
    PhotosView view{app, &loader};
    void sync() {
        const app::Frame f = frame();
        view.sync(ViewContext{*app, f});
    }
    void photos(int n) {
        std::vector<ResourceItem> items;
        items.reserve(n);
        for (int i = 0; i < n; ++i)
            items.push_back(resource(i, "p" + std::to_string(i) + ".jpg", "Photos", "image"));
        set_library(std::move(items));
        show(app::NavTab::Images);
    }
};

TEST(PhotosView, PagingTable) {
    struct Case {
        int total;
        std::vector<std::pair<std::size_t, std::size_t>> pages;  // (tiles, remaining) per click
    };
    const Case cases[] = {
        {1, {{1, 0}}},
        {120, {{120, 0}}},
        {121, {{120, 1}, {121, 0}}},
        {300, {{120, 180}, {240, 60}, {300, 0}}},
    };
    for (const Case& c : cases) {
        PhotosFixture f;
        f.photos(c.total);
        for (std::size_t step = 0; step < c.pages.size(); ++step) {
            f.sync();
            const auto [tiles, remaining] = c.pages[step];
            EXPECT_EQ(f.view.tile_count(), tiles) << c.total << " step " << step;
            EXPECT_EQ(f.view.load_more_shown(), remaining > 0) << c.total << " step " << step;
            if (remaining == 0) break;
            auto* more = find(f.view, "btn-load-more-photos");
            EXPECT_EQ(texts(more).front(), QString("Load more photos (%1 remaining)").arg(remaining));
            press(more);
        }
        EXPECT_EQ(f.app->photo_limit(), 120u * c.pages.size()) << c.total;
    }
}

TEST(PhotosView, TilePressOpensTheLightboxOnTheWholeList) {
    PhotosFixture f;
    f.photos(300);
    f.sync();
    press(find(f.view, qid("photo-", 2)));
    EXPECT_EQ(f.app->lightbox_index(), std::optional<std::size_t>(2));
    EXPECT_EQ(f.app->lightbox_items().size(), 300u);  // also the photos not shown yet

    // A search that leaves fewer photos than the limit: all of them, no button, the limit kept.
    f.app->show_more_photos();
    ASSERT_EQ(f.app->photo_limit(), 240u);
    f.app->on_search_changed("p1");  // p1, p10..p19, p100..p199
    f.app->rebuild_lists_if_dirty();
    f.sync();
    EXPECT_EQ(f.view.tile_count(), 111u);
    EXPECT_FALSE(f.view.load_more_shown());
    EXPECT_EQ(f.app->photo_limit(), 240u);
}

struct LightboxFixture : ViewsTestApp {
    kit::ImageLoader loader;
    QWidget window;
    LightboxView* box = new LightboxView(app, &loader, &window);
    LightboxFixture() {
        window.resize(1000, 700);
        box->setGeometry(window.rect());
        // Five photos shown before and closed again: the next opener pages through them.
        std::vector<ResourceItem> items;
        items.reserve(5);
        for (int i = 0; i < 5; ++i)
            items.push_back(resource(i, "p" + std::to_string(i + 1) + ".jpg", "P", "image"));
        app->open_lightbox(std::move(items), 0);
        app->close_lightbox();
    }
    void open(std::size_t index) { app->open_lightbox(app->lightbox_items(), index); }
    QString title() { return texts(box).front(); }
    bool sync() {
        const app::Frame f = frame();
        box->sync(ViewContext{*app, f});
        return box->showing();
    }
    // A press where a person would press: routed by the window to whatever lies under `at`.
    void press_at(QWidget* w, QPoint at = {-1, -1}) {
        ASSERT_NE(w, nullptr);
        const QPoint local = at == QPoint(-1, -1) ? w->rect().center() : at;
        QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, w->mapTo(&window, local));
    }
};

TEST(LightboxView, StepsWrapAtBothEnds) {
    LightboxFixture f;
    f.open(0);
    ASSERT_TRUE(f.sync());
    f.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.window));
    EXPECT_EQ(f.title(), "p1.jpg (1/5)");
    f.press_at(find(*f.box, "lb-prev"));
    EXPECT_EQ(f.app->lightbox_index(), std::optional<std::size_t>(4));
    f.sync();
    EXPECT_EQ(f.title(), "p5.jpg (5/5)");
    f.press_at(find(*f.box, "lb-next"));
    EXPECT_EQ(f.app->lightbox_index(), std::optional<std::size_t>(0));

    app::LarkhomeAppTestAccess::lightbox_items(*f.app).resize(1);  // the list shrank under the open index
    f.press_at(find(*f.box, "lb-next"));
    EXPECT_EQ(f.app->lightbox_index(), std::optional<std::size_t>(0));
    f.sync();
    EXPECT_EQ(f.title(), "p1.jpg (1/1)");
}

TEST(LightboxView, BackdropClosesThePictureAndButtonsDoNot) {
    LightboxFixture f;
    const std::string path = f.touch("p3.jpg");
    std::vector<ResourceItem> items = f.app->lightbox_items();
    items[2].path = path;
    f.app->open_lightbox(std::move(items), 2);
    ASSERT_TRUE(f.sync());
    f.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.window));

    // Kept: the picture area (also beside a narrow picture), the step buttons, the button group.
    auto* area = find(*f.box, "lb-picture-area");
    f.press_at(area, {5, 5});
    f.press_at(area);
    auto* open = find(*f.box, "lb-open-sys");
    f.press_at(open->parentWidget(), {open->geometry().right() + 4, open->geometry().center().y()});
    EXPECT_EQ(f.app->lightbox_index(), std::optional<std::size_t>(2));

    // Open with the system: the launcher gets the shown photo, the lightbox stays.
    f.press_at(open);
    EXPECT_EQ(f.host.opened, (std::vector<std::filesystem::path>{path}));
    EXPECT_EQ(f.app->lightbox_index(), std::optional<std::size_t>(2));

    // The padding, the gap beside a step button, the dark area by the title: each closes.
    const QPoint backdrop[] = {{10, 10}, {24 + 40 + 8, 400}, {400, 30}};
    for (QPoint at : backdrop) {
        f.open(2);
        f.press_at(f.box, at);
        EXPECT_FALSE(f.app->lightbox_index()) << at.x() << "," << at.y();
    }
    f.open(2);
    f.press_at(find(*f.box, "lb-close"));
    EXPECT_FALSE(f.app->lightbox_index());
    EXPECT_EQ(f.app->lightbox_items().size(), 5u);  // kept for the next opener
}

TEST(LightboxView, IndexPastTheEndShowsNothingAndLetsPressesThrough) {
    LightboxFixture f;
    auto* below = new kit::Pressable(kit::Axis::Row, &f.window);
    int pressed = 0;
    below->on_press([&] { ++pressed; });
    below->setGeometry(0, 0, 200, 200);
    f.box->raise();
    f.open(5);
    EXPECT_FALSE(f.sync());
    f.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.window));
    f.press_at(below);
    EXPECT_EQ(pressed, 1);
    EXPECT_EQ(f.app->lightbox_index(), std::optional<std::size_t>(5));  // kept until Escape
    f.app->open_lightbox({}, 0);
    EXPECT_FALSE(f.sync());
    // Back inside the list: shown again.
    f.app->open_lightbox({resource(9, "x.jpg", "P", "image")}, 0);
    EXPECT_TRUE(f.sync());
}

TEST(PhotosView, BrokenAndOversizedPicturesLeaveTheTileWhite) {
    PhotosFixture f;
    const QString dir = QString::fromStdString(f.home().string());
    ASSERT_TRUE(testing::write_picture(dir + "/good.jpg", 1600, 1200, "JPG", Qt::darkRed));
    ASSERT_TRUE(testing::write_bytes(dir + "/broken.jpg", QByteArray(2048, '\x17')));
    ASSERT_TRUE(testing::write_png_claiming(dir + "/huge.jpg", 20000, 20000));  // PNG inside
    f.set_library({resource(0, "good.jpg", "P", "image", (dir + "/good.jpg").toStdString()),
                   resource(1, "broken.jpg", "P", "image", (dir + "/broken.jpg").toStdString()),
                   resource(2, "huge.jpg", "P", "image", (dir + "/huge.jpg").toStdString())});
    f.show(app::NavTab::Images);
    f.view.resize(800, 400);
    f.sync();
    f.view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.view));
    const auto& tiles = f.view.tiles();
    ASSERT_EQ(tiles.size(), 3u);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::all_of(tiles.begin(), tiles.end(),
                               [](PhotoTile* t) { return t->picture()->is_settled(); });
        },
        20000));
    EXPECT_TRUE(tiles[0]->picture()->has_picture());
    EXPECT_FALSE(tiles[1]->picture()->has_picture());
    EXPECT_FALSE(tiles[2]->picture()->has_picture());
    const QImage good = tiles[0]->grab().toImage();
    const QImage broken = tiles[1]->grab().toImage();
    EXPECT_NE(good.pixelColor(90, 60), QColor(Qt::white));
    EXPECT_EQ(broken.pixelColor(90, 60), QColor(Qt::white));
}

// The grid as the window has it: in a scroll area of the content's size, all its photos shown.
struct ScrolledPhotos : ViewsTestApp {
    QTemporaryDir dir;
    kit::ImageLoader loader;
    kit::ScrollPane pane;
    PhotosView* view = new PhotosView(app, &loader);

    explicit ScrolledPhotos(int n) {
        // A few small pictures copied to `n` names, so every tile decodes a file of its own.
        for (int i = 0; i < 6; ++i)
            testing::write_picture(dir.filePath(QString("src_%1.jpg").arg(i)), 240, 180, "JPG",
                                   QColor::fromHsv(i * 60, 200, 220));
        std::vector<ResourceItem> items;
        for (int i = 0; i < n; ++i) {
            const QString path = dir.filePath(QString("p%1.jpg").arg(i));
            QFile::copy(dir.filePath(QString("src_%1.jpg").arg(i % 6)), path);
            items.push_back(resource(i, "p" + std::to_string(i) + ".jpg", "P", "image", path.toStdString()));
        }
        set_library(std::move(items));
        show(app::NavTab::Images);
        app::LarkhomeAppTestAccess::photo_limit(*app) = static_cast<std::uint32_t>(n);
        testing::place_in_pane(pane, view);
        const app::Frame f = frame();
        view->sync(ViewContext{*app, f});
    }
    const std::vector<PhotoTile*>& tiles() const { return view->tiles(); }
    QScrollBar* bar() { return pane.verticalScrollBar(); }
    // Every tile near the view has its picture (and there is at least one such tile).
    bool near_tiles_shown() const {
        int near = 0;
        for (PhotoTile* t : tiles()) {
            if (!t->picture()->is_near()) continue;
            ++near;
            if (!t->picture()->has_picture()) return false;
        }
        return near > 0;
    }
    // Tiles in a band three viewports tall: rows of it (plus the two cut at its edges) times
    // tiles per row.
    int near_bound() const {
        int per_row = 0;
        for (PhotoTile* t : tiles()) per_row += t->y() == tiles().front()->y();
        const int rows = 3 * pane.viewport()->height() / (PhotoTile::kSize + 12) + 2;
        return per_row * rows;
    }
};

TEST(PhotosView, OnlyTilesNearTheViewHoldTheirPictures) {
    const int before = kit::ImageView::holding_count();
    ScrolledPhotos f(600);
    f.pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.pane));
    const auto& tiles = f.tiles();
    ASSERT_EQ(tiles.size(), 600u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.near_tiles_shown(); }, 30000));
    const int bound = f.near_bound();
    ASSERT_GT(bound, 0);
    ASSERT_LT(bound, 200);
    EXPECT_TRUE(tiles.front()->picture()->has_picture());
    EXPECT_FALSE(tiles.back()->picture()->has_picture());
    EXPECT_LE(kit::ImageView::holding_count() - before, bound);

    // A small scroll: tiles still in view keep their pictures, with no frame of emptiness.
    f.bar()->setValue(100);
    EXPECT_TRUE(tiles.front()->picture()->has_picture());

    // To the end: the first tiles give their pictures back at once, the last ones show theirs.
    f.bar()->setValue(f.bar()->maximum());
    EXPECT_FALSE(tiles.front()->picture()->has_picture());
    EXPECT_FALSE(tiles.front()->picture()->is_near());
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.near_tiles_shown(); }, 30000));
    EXPECT_TRUE(tiles.back()->picture()->has_picture());
    EXPECT_LE(kit::ImageView::holding_count() - before, bound);

    // And back: the first tiles show their pictures again (from the cache or decoded anew).
    f.bar()->setValue(0);
    EXPECT_FALSE(tiles.back()->picture()->has_picture());
    ASSERT_TRUE(QTest::qWaitFor([&] { return tiles.front()->picture()->has_picture(); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.near_tiles_shown(); }, 30000));
    EXPECT_LE(kit::ImageView::holding_count() - before, bound);
}

TEST(PhotosView, ResizingTheWindowBringsTilesNearAgain) {
    ScrolledPhotos f(300);
    f.pane.resize(984, 300);
    f.pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.pane));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.near_tiles_shown(); }, 30000));
    PhotoTile* far = nullptr;
    for (PhotoTile* t : f.tiles())
        if (!t->picture()->is_near() && t->y() < 2000) {
            far = t;
            break;
        }
    ASSERT_NE(far, nullptr);
    EXPECT_FALSE(far->picture()->has_picture());
    // A taller window: no scrolling, yet the tile is now near and shows its picture.
    f.pane.resize(984, 1200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return far->picture()->has_picture(); }, 30000));
    EXPECT_TRUE(far->picture()->is_near());
}

}  // namespace
}  // namespace larkhome::ui::views
