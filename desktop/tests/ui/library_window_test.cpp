// The library views inside the real window: the content area places them, the photos grid
// sizes the main scroll area (its load-more button can be scrolled to), a tile opens the
// lightbox layer above everything, Escape closes it, and the list scrolls back to the top when
// the section changes.
#include "ui/frame/main_content.h"
#include "ui/kit/scroll_pane.h"
#include "ui/kit/virtual_list.h"
#include "ui/main_window.h"
#include "ui/qt_host.h"
#include "ui/theme.h"
#include "ui/views/lightbox_view.h"
#include "views_test_app.h"

#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace larkhome::ui {
namespace {

using testing::resource;

struct LibraryWindow {
    app::test::AppFixture fx;
    QtHost qt_host;
    std::shared_ptr<app::LarkhomeApp> real;
    std::unique_ptr<MainWindow> window;

    LibraryWindow() {
        install_icon_source();
        theme::apply_application_defaults();
        std::vector<ResourceItem> items;
        items.reserve(320);
        for (int i = 0; i < 300; ++i)
            items.push_back(resource(i, "p" + std::to_string(i) + ".jpg", "Camera", "image"));
        for (int i = 300; i < 320; ++i)
            items.push_back(resource(i, "t" + std::to_string(i) + ".mp3", "Album", "audio"));
        fx.scan_result = items;
        // A window object whose host is the real Qt host, so presses redraw the window.
        app::AppDeps deps = fx.deps();
        deps.host = &qt_host;
        real = app::LarkhomeApp::create(AppConfig{}, deps);
        qt_host.flush();
        window = std::make_unique<MainWindow>(real, qt_host);
        qt_host.set_renderer([this] { return window->render(); });
        window->place_centred();
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The first scan runs on the host's pool; its result lands on this thread.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !real->is_scanning(); }, 10000));
        render();
    }
    void render() {
        window->render();
        QCoreApplication::processEvents();
    }
    QWidget* find(const QString& id) { return window->findChild<QWidget*>(id); }
    void press(QWidget* w) {
        ASSERT_NE(w, nullptr);
        QTest::mousePress(window->windowHandle(), Qt::LeftButton, {},
                          w->mapTo(window.get(), w->rect().center()));
        render();
    }
};

TEST(LibraryWindow, PhotosLightboxAndList) {
    LibraryWindow w;
    ASSERT_EQ(w.real->all_resources().size(), 320u);
    w.press(w.find("nav-Images"));
    auto* more = w.find("btn-load-more-photos");
    ASSERT_NE(more, nullptr);
    ASSERT_TRUE(more->isVisible());
    // The grid's height follows its width: the scroll area reaches the button.
    auto* pane = w.window->content()->main_scroll();
    QTRY_VERIFY(pane->verticalScrollBar()->maximum() > 0);
    pane->ensureWidgetVisible(more);
    w.render();
    EXPECT_GT(pane->verticalScrollBar()->value(), 0);
    EXPECT_TRUE(pane->viewport()->rect().contains(more->mapTo(pane->viewport(), more->rect().center())));
    w.press(more);
    EXPECT_EQ(w.real->photo_limit(), 240u);

    pane->scroll_to_top();
    w.render();
    w.press(w.find(QString::fromStdString("photo-" + resource(1, "", "", "").id)));
    auto* lightbox = w.window->findChild<views::LightboxView*>();
    ASSERT_NE(lightbox, nullptr);
    EXPECT_TRUE(lightbox->isVisible());
    EXPECT_TRUE(lightbox->showing());
    EXPECT_EQ(w.real->lightbox_index(), std::optional<std::size_t>(1));
    EXPECT_EQ(w.real->lightbox_items().size(), 300u);
    QTest::keyClick(w.window->windowHandle(), Qt::Key_Left);
    w.render();
    EXPECT_EQ(w.real->lightbox_index(), std::optional<std::size_t>(0));
    QTest::keyClick(w.window->windowHandle(), Qt::Key_Escape);
    w.render();
    EXPECT_FALSE(lightbox->isVisible());

    // The list: scrolled down, then a section change brings it back to the top.
    w.press(w.find("nav-All"));
    auto* list = w.window->findChild<kit::VirtualList*>("resource-uniform-list");
    ASSERT_NE(list, nullptr);
    list->set_offset(74 * 200);
    w.press(w.find("nav-Audio"));
    QTRY_COMPARE(list->offset(), 0);
    EXPECT_EQ(list->count(), 20u);
}

}  // namespace
}  // namespace larkhome::ui
