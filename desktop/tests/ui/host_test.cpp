// The Qt host: coalesced redraws, background results on the UI thread only while the host
// lives, the animation timer that runs only while a frame asks for it, repeating timers.
#include "ui/qt_host.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace larkhome::ui {
namespace {

TEST(QtHost, RedrawRequestsOfOneBurstDrawOneFrame) {
    QtHost host;
    int frames = 0;
    host.set_renderer([&] {
        ++frames;
        return app::Frame{};
    });
    host.request_redraw();
    host.request_redraw();
    host.request_redraw();
    EXPECT_EQ(frames, 0);  // drawn from the event loop, not inside the request
    QCoreApplication::processEvents();
    EXPECT_EQ(frames, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(frames, 1);
    EXPECT_FALSE(host.animating()) << "no timer while nothing moves";
}

TEST(QtHost, AnimationTimerRunsOnlyWhileFramesAskForIt) {
    QtHost host;
    int frames = 0, moving = 3;
    host.set_renderer([&] {
        ++frames;
        app::Frame f;
        f.wants_animation_frame = moving-- > 0;
        return f;
    });
    host.request_redraw();
    EXPECT_TRUE(QTest::qWaitFor([&] { return frames == 4; }, 5000));
    EXPECT_FALSE(host.animating());
    QTest::qWait(60);
    EXPECT_EQ(frames, 4);
}

TEST(QtHost, BackgroundResultsArriveOnTheUiThreadAndAreDroppedWhenTheHostIsGone) {
    std::atomic<bool> worked_off_ui{false};
    bool applied_on_ui = false;
    {
        QtHost host;
        host.run_background([&] {
            worked_off_ui = QThread::currentThread() != qApp->thread();
            return app::AppHost::ApplyStep(
                [&] { applied_on_ui = QThread::currentThread() == qApp->thread(); });
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return applied_on_ui; }, 5000));
    }
    EXPECT_TRUE(worked_off_ui);

    std::atomic<bool> release{false}, done{false};
    bool applied = false;
    {
        QtHost host;
        host.run_background([&] {
            while (!release) std::this_thread::yield();
            done = true;
            return app::AppHost::ApplyStep([&] { applied = true; });
        });
    }  // the host goes while the job still runs; quitting does not wait for it
    release = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
    QTest::qWait(20);
    EXPECT_FALSE(applied);
}

TEST(QtHost, RepeatingTimerStopsWhenItsTickSaysSo) {
    QtHost host;
    int ticks = 0;
    host.start_timer(std::chrono::milliseconds(5), [&] { return ++ticks < 3; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks == 3; }, 5000));
    QTest::qWait(40);
    EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace larkhome::ui
