#pragma once
// A real main window over the controller's fakes (app/app_fakes.h) on the offscreen platform,
// for the tests that drive the whole frame: open it, run one frame, find an element by its id.
#include "app/app_fakes.h"
#include "ui/icons.h"
#include "ui/main_window.h"
#include "ui/qt_host.h"
#include "ui/theme.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace larkhome::ui::testing {

struct WindowFixture : ::testing::Test {
    app::test::AppFixture fx;
    QtHost qt_host;
    std::shared_ptr<app::LarkhomeApp> app;
    std::unique_ptr<MainWindow> window;

    void SetUp() override {
        install_icon_source();
        theme::apply_application_defaults();
    }
    void TearDown() override { window.reset(); }

    // Builds the window object from `config` (its start-up jobs finished) and shows the window
    // at its opening size.
    void open(AppConfig config = {}) {
        app = fx.make(std::move(config));
        window = std::make_unique<MainWindow>(app, qt_host);
        window->place_centred();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        render();
    }
    // One frame, then the layout requests it posted (they travel up one widget level per round
    // of posted events).
    void render() {
        window->render();
        for (int i = 0; i < 8; ++i) QCoreApplication::processEvents();
    }
    template <class T = QWidget>
    T* find(const QString& id) {
        T* w = window->findChild<T*>(id);
        EXPECT_NE(w, nullptr) << id.toStdString();
        return w;
    }
    // `w`'s rectangle in window coordinates.
    QRect rect_of(QWidget* w) const { return {w->mapTo(window.get(), QPoint(0, 0)), w->size()}; }
};

}  // namespace larkhome::ui::testing
