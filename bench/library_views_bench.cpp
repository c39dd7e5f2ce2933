// Library views under load, offscreen: building the list view for 100,000 items, scrolling it a
// page at a time (time per frame), and the photos grid filling 120 tiles from 12-megapixel
// JPEGs (time until every tile near the view shows its picture, and the longest time the UI
// thread went without running its 1 ms timer meanwhile), and a grid of thousands of photos
// scrolled to its end a screen at a time (pictures held, resident memory). Run by hand; prints
// medians.
//   QT_QPA_PLATFORM=offscreen ./build/bench/library_views_bench [runs]
#include "image_test_files.h"
#include "ui_stall_probe.h"
#include "ui/kit/image_loader.h"
#include "ui/kit/image_view.h"
#include "ui/kit/scroll_pane.h"
#include "ui/kit/virtual_list.h"
#include "ui/views/library_list_view.h"
#include "ui/views/photos_view.h"
#include "views_test_app.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace larkhome;
using namespace larkhome::ui;
namespace lt = larkhome::ui::testing;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

// Every tile in or near the visible region has finished loading (far ones hold nothing).
bool near_settled(const views::PhotosView& view) {
    return std::all_of(view.tiles().begin(), view.tiles().end(), [](views::PhotoTile* t) {
        return !t->picture()->is_near() || t->picture()->is_settled();
    });
}

std::vector<ResourceItem> library(int n) {
    std::vector<ResourceItem> items;
    items.reserve(n);
    const char* types[] = {"audio", "video", "image", "file"};
    for (int i = 0; i < n; ++i)
        items.push_back(lt::resource(i, "item " + std::to_string(i) + ".bin",
                                     "Folder " + std::to_string(i % 300), types[i % 4]));
    return items;
}

struct ListFigures {
    double rebuild_ms, build_ms, first_paint_ms, frame_ms;
};

ListFigures list_run(int n) {
    lt::ViewsTestApp f;
    app::LarkhomeAppTestAccess::set_library(*f.app, library(n));
    QElapsedTimer rt;
    rt.start();
    f.show(app::NavTab::All);  // the render pass's filter, split and counts
    const double rebuild = ms_since(rt);
    QElapsedTimer t;
    t.start();
    const app::Frame frame = f.frame();  // the cached list is built already: the frame's copies only
    auto* view = new views::LibraryListView(f.app);
    view->resize(964, 620);
    view->sync(ViewContext{*f.app, frame});
    const double build = ms_since(t);
    view->show();
    (void)QTest::qWaitForWindowExposed(view);
    view->repaint();
    const double first = ms_since(t);

    // One page per frame: move by the viewport height, then paint synchronously.
    kit::VirtualList* list = view->list();
    std::vector<double> frames;
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer ft;
        ft.start();
        list->set_offset(list->offset() + list->viewport()->height());
        view->repaint();
        frames.push_back(ms_since(ft));
    }
    delete view;
    return {rebuild, build, first, median(frames)};
}

struct PhotoFigures {
    double build_ms;          // sync of 120 new tiles and the first paint, before any picture
    double fill_ms;           // until every tile near the view is settled
    double longest_stall_ms;  // after the first paint, while the pictures arrive
    bool all_pictures;
};

// The photos grid on `tiles` photos named `<prefix><n>.jpg` in `dir`, all of them shown (as after
// paging with "load more"), in a scroll area of the window's content size as in the program: a
// screenful is painted, every tile within a screen of it asks for its picture.
struct GridInPane {
    lt::ViewsTestApp f;
    kit::ImageLoader loader;  // the program's settings, an empty cache
    kit::ScrollPane pane;
    views::PhotosView* grid = new views::PhotosView(f.app, &loader);

    GridInPane(const QString& dir, const char* prefix, int tiles) {
        std::vector<ResourceItem> items;
        for (int i = 0; i < tiles; ++i)
            items.push_back(lt::resource(i, "IMG_" + std::to_string(i) + ".jpg", "Camera", "image",
                                         (dir + QString("/%1%2.jpg").arg(prefix).arg(i)).toStdString()));
        f.set_library(std::move(items));
        f.show(app::NavTab::Images);
        std::uint32_t& limit = app::LarkhomeAppTestAccess::photo_limit(*f.app);
        limit = std::max<std::uint32_t>(limit, std::uint32_t(tiles));
        lt::place_in_pane(pane, grid);
    }
    void sync_and_show() {
        const app::Frame frame = f.frame();
        grid->sync(ViewContext{*f.app, frame});
        pane.show();
        (void)QTest::qWaitForWindowExposed(&pane);
    }
};

PhotoFigures photos_run(const QString& dir, int tiles) {
    GridInPane g(dir, "IMG_", tiles);
    views::PhotosView& view = *g.grid;
    QElapsedTimer clock;
    clock.start();
    g.sync_and_show();
    g.pane.repaint();
    const double build = ms_since(clock);
    lt::UiStallProbe probe;
    (void)QTest::qWaitFor([&] { return near_settled(view); }, 120000);
    const double fill = ms_since(clock);
    const bool all = std::all_of(view.tiles().begin(), view.tiles().end(), [](views::PhotoTile* t) {
        return !t->picture()->is_near() || t->picture()->has_picture();
    });
    return {build, fill, double(probe.longest_ms()), all};
}

long rss_kb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

struct PagingFigures {
    int tiles, steps;
    double seconds;
    int most_held, held_at_end;
    long rss_start_kb, rss_end_kb;
};

// The grid scrolled to its end a screen at a time, each screen waited for until its pictures are
// shown.
PagingFigures paging_run(const QString& dir, int tiles) {
    GridInPane g(dir, "PG_", tiles);
    g.sync_and_show();
    kit::ScrollPane& pane = g.pane;
    views::PhotosView* grid = g.grid;
    const long rss_start = rss_kb();
    QElapsedTimer clock;
    clock.start();
    QScrollBar* bar = pane.verticalScrollBar();
    int steps = 0, most = 0;
    for (;;) {
        (void)QTest::qWaitFor([&] { return near_settled(*grid); }, 120000);
        most = std::max(most, kit::ImageView::holding_count());
        if (bar->value() >= bar->maximum()) break;
        bar->setValue(bar->value() + pane.viewport()->height());
        ++steps;
    }
    return {tiles, steps, ms_since(clock) / 1000, most, kit::ImageView::holding_count(), rss_start, rss_kb()};
}

}  // namespace

// The same 1 ms timer on an idle event loop for `ms`: how much of a stall the machine itself adds.
double idle_stall(int ms) {
    lt::UiStallProbe probe;
    QTest::qWait(ms);
    return double(probe.longest_ms());
}

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    QApplication qapp(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    std::vector<double> rebuild, build, first, frame;
    for (int r = 0; r < runs; ++r) {
        const ListFigures l = list_run(100000);
        rebuild.push_back(l.rebuild_ms);
        build.push_back(l.build_ms);
        first.push_back(l.first_paint_ms);
        frame.push_back(l.frame_ms);
    }
    std::printf(
        "list view, 100000 items: cached lists rebuilt in %.1f ms; view built in %.2f ms, "
        "to first paint %.2f ms; one page scrolled and painted %.3f ms per frame "
        "(medians of %d runs)\n",
        median(rebuild), median(build), median(first), median(frame), runs);

    // Twelve 4000x3000 JPEGs, copied to 120 names so that no two tiles share a cached picture.
    QTemporaryDir dir;
    for (int i = 0; i < 12; ++i)
        lt::write_picture(dir.filePath(QString("src_%1.jpg").arg(i)), 4000, 3000, "JPG",
                          QColor::fromHsv(i * 30, 200, 220));
    for (int i = 0; i < 120; ++i)
        QFile::copy(dir.filePath(QString("src_%1.jpg").arg(i % 12)),
                    dir.filePath(QString("IMG_%1.jpg").arg(i)));
    std::printf("idle event loop, same timer, 600 ms: longest gap %.0f ms (the machine's own noise)\n",
                idle_stall(600));
    std::vector<double> tiles_built, fill, stall;
    bool all = true;
    for (int r = 0; r < runs; ++r) {
        const PhotoFigures p = photos_run(dir.path(), 120);
        tiles_built.push_back(p.build_ms);
        fill.push_back(p.fill_ms);
        stall.push_back(p.longest_stall_ms);
        all = all && p.all_pictures;
        std::printf("  photos run %d: built %.1f ms, filled %.0f ms, longest stall %.0f ms\n", r + 1,
                    p.build_ms, p.fill_ms, p.longest_stall_ms);
    }
    std::printf(
        "photos grid, 120 tiles from 12 MP JPEGs: tiles built and painted in %.1f ms, "
        "pictures near the view shown after %.0f ms, longest UI thread stall meanwhile "
        "%.0f ms (worst run %.0f ms), every near picture decoded: %s (medians of %d runs)\n",
        median(tiles_built), median(fill), median(stall), *std::max_element(stall.begin(), stall.end()),
        all ? "yes" : "no", runs);

    // 2400 photos (twenty pages) from 1600 x 1200 JPEGs, linked to as many names.
    for (int i = 0; i < 12; ++i)
        lt::write_picture(dir.filePath(QString("mid_%1.jpg").arg(i)), 1600, 1200, "JPG",
                          QColor::fromHsv(i * 30, 200, 220));
    const int paged = 2400;
    for (int i = 0; i < paged; ++i)
        QFile::link(dir.filePath(QString("mid_%1.jpg").arg(i % 12)),
                    dir.filePath(QString("PG_%1.jpg").arg(i)));
    const PagingFigures p = paging_run(dir.path(), paged);
    std::printf(
        "photos grid, %d tiles scrolled to the end a screen at a time (%d screens, %.1f s): "
        "at most %d tiles held a picture, %d at the end; resident memory %ld MB before "
        "scrolling, %ld MB at the end\n",
        p.tiles, p.steps, p.seconds, p.most_held, p.held_at_end, p.rss_start_kb / 1024, p.rss_end_kb / 1024);
    return 0;
}
