// larkhome_tovu: start-up and shutdown of the desktop program.
//
// Start-up: logging, settings, sandbox, shared catalogue and local relay launcher, tunnel,
// playback engine (all in DesktopCore), then the Qt application with the one main window.
// Shutdown runs exactly once, whichever way the program quits (last window closed, SIGTERM,
// SIGINT, SIGHUP, the window destroyed from outside, any quit()): the tunnel is told to stop,
// then the local relay child this program started is asked to stop and reaped.
#include "app/desktop_core.h"
#include "app/larkhome_app.h"
#include "larkhome/common/allocator.h"
#include "larkhome/common/log.h"
#include "larkhome/common/open_files.h"
#include "ui/icons.h"
#include "ui/main_window.h"
#include "ui/qt_host.h"
#include "ui/theme.h"
#include "ui/window_driver.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kFailure = 1;

// Signals reach the event loop through a socket pair: the handler only writes one byte.
int g_signal_fds[2] = {-1, -1};

void on_quit_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signal_fds[0], &byte, 1);
}

bool install_quit_signals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signal_fds) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    return true;
}

// Without a display (and no platform chosen) QApplication would abort; say so instead.
bool display_available() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

// Logs once how long after the start of main the window was first painted.
class FirstPaintLog : public QObject {
public:
    FirstPaintLog(std::chrono::steady_clock::time_point started, std::shared_ptr<spdlog::logger> logger)
        : started_(started), logger_(std::move(logger)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started_);
            logger_->info("window first painted {} ms after start", ms.count());
            watched->removeEventFilter(this);
        }
        return false;
    }

private:
    std::chrono::steady_clock::time_point started_;
    std::shared_ptr<spdlog::logger> logger_;
};

// Quits when the X server destroys the main window without a close request (a window manager's
// "destroy", `xdotool windowclose`): Qt would go on running with no window at all. A window that
// Qt itself replaces gets a new id, so only the loss of the id the window still has counts.
class WindowLossWatch : public QAbstractNativeEventFilter {
public:
    WindowLossWatch(QWidget& window, std::shared_ptr<spdlog::logger> logger)
        : window_(window), logger_(std::move(logger)) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY) return false;
        const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
        if (destroyed->window != destroyed->event) return false;  // a child window of ours
        const WId id = destroyed->window;
        QTimer::singleShot(0, &window_, [this, id] {
            if (window_.internalWinId() != id) return;
            logger_->info("the main window was destroyed from outside; quitting");
            QCoreApplication::quit();
        });
        return false;
    }

private:
    QWidget& window_;
    std::shared_ptr<spdlog::logger> logger_;
};

int fail(const std::string& message) {
    (void)std::fprintf(stderr, "%s\n", message.c_str());
    return kFailure;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace larkhome;
    // Before any thread starts: the tunnel's chunk buffers otherwise fault pages in again on
    // every chunk.
    const bool allocator_tuned = tune_allocator();
    // Each relayed stream a phone has asked for holds its file open while it waits its turn.
    const std::uint64_t open_files = raise_open_file_limit();
    const auto started = std::chrono::steady_clock::now();
    (void)std::signal(SIGPIPE, SIG_IGN);  // a peer that went away is an error code, not our end
    const bool quit_signals = install_quit_signals();

    log::init_desktop_logging();
    auto logger = log::target("larkhome_tovu::main");
    logger->debug("open-file limit: {}", open_files);
    if (!allocator_tuned) logger->warn("the C library refused an allocator setting; the others apply");
    if (!display_available())
        return fail("创建主窗口失败: no display (DISPLAY and WAYLAND_DISPLAY are not set)");

    auto core = app::DesktopCore::start({});
    if (!core) return fail(core.error());

    QApplication qt(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(ui::kWindowTitle));
    QApplication::setQuitOnLastWindowClosed(true);  // the one window closing quits
    ui::theme::apply_application_defaults();
    ui::install_icon_source();

    bool shut_down = false;
    auto shutdown = [&] {
        if (shut_down) return;
        shut_down = true;
        logger->info("shutting down: tunnel, then the local relay server");
        (*core)->stop();
    };
    QObject::connect(&qt, &QCoreApplication::aboutToQuit, shutdown);
    std::unique_ptr<QSocketNotifier> signal_notifier;
    if (quit_signals) {
        signal_notifier = std::make_unique<QSocketNotifier>(g_signal_fds[1], QSocketNotifier::Read);
        QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, [&] {
            char drain[16];
            while (::read(g_signal_fds[1], drain, sizeof drain) > 0) {}
            logger->info("quit requested by a signal");
            QCoreApplication::quit();
        });
    }

    int status = 0;
    {
        ui::QtHost host;
        std::shared_ptr<app::LarkhomeApp> window_object =
            app::LarkhomeApp::create((*core)->config(), (*core)->app_deps(host));
        ui::MainWindow window(window_object, host);
        host.set_window(&window);
        host.set_renderer([&window] { return window.render(); });
        FirstPaintLog first_paint(started, logger);
        window.root()->installEventFilter(&first_paint);
        window.place_centred();
        window.show();
        if (!window.windowHandle()) return fail("创建主窗口失败: the window system refused the window");
        window.raise();
        window.activateWindow();
        host.request_redraw();
        const auto driver = ui::WindowDriver::from_environment(&window);  // tests only
        WindowLossWatch loss_watch(window, logger);
        qt.installNativeEventFilter(&loss_watch);
        status = qt.exec();
        qt.removeNativeEventFilter(&loss_watch);
        shutdown();  // also when the loop ended without aboutToQuit
    }
    if (ui::QtHost::running_jobs() > 0) {
        // A scan or an account request is still running on a pool thread. Its result has
        // nowhere to go, and returning would run static destructors under it: end here.
        logger->info("leaving {} background job(s) unfinished", ui::QtHost::running_jobs());
        spdlog::shutdown();
        (void)std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
