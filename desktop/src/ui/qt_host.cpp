/*
 * Brings the app's requests onto Qt's event loop. Redraws set a flag and queue one render, and a
 * frame that wants animation starts a one-shot timer that asks for the next redraw. Background
 * jobs and failed opens return through the Mailbox, a shared object that can outlive the host and
 * drops what arrives after it.
 */
#include "ui/qt_host.h"

#include "platform/desktop_open.h"
#include "ui/text_input_widget.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QMetaObject>
#include <QRunnable>
#include <QThreadPool>

#include <atomic>
#include <mutex>

namespace larkhome::ui {

namespace {
constexpr int kAnimationFrameMs = 16;
constexpr int kPoolThreads = 4;
std::atomic<int> g_running_jobs{0};
}  // namespace

int QtHost::running_jobs() { return g_running_jobs.load(); }

std::optional<std::string> QtClipboard::read_text() {
    const QClipboard* c = QGuiApplication::clipboard();
    if (!c) return std::nullopt;
    const QString text = c->text();
    // A null string means the clipboard holds no text; an empty but non-null one is returned as
    // "".
    if (text.isNull()) return std::nullopt;
    return text.toStdString();
}

void QtClipboard::write_text(const std::string& text) {
    if (QClipboard* c = QGuiApplication::clipboard()) c->setText(QString::fromStdString(text));
}

// Jobs share ownership of this instead of holding the host, so one that finishes late still has a
// valid mutex and pointer to check.
struct QtHost::Mailbox {
    std::mutex mutex;
    QtHost* host = nullptr;  // cleared by the host's destructor

    void post(std::function<void()> step) {
        std::lock_guard lock(mutex);
        // Queued under the lock, so the host cannot go away between the test and the call. The
        // step itself runs later on the host's thread, without the mutex.
        if (host) QMetaObject::invokeMethod(host, std::move(step), Qt::QueuedConnection);
    }
};

QtHost::QtHost(QObject* parent)
    : QObject(parent), pool_(new QThreadPool), mailbox_(std::make_shared<Mailbox>()) {
    pool_->setMaxThreadCount(kPoolThreads);
    mailbox_->host = this;
    animation_.setSingleShot(true);
    animation_.setInterval(kAnimationFrameMs);
    connect(&animation_, &QTimer::timeout, this, [this] { request_redraw(); });
}

QtHost::~QtHost() {
    // Waits for a post in progress; after this no pool thread can reach the host.
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->host = nullptr;
    // pool_ is left to the process: its destructor would wait for every running job.
}

void QtHost::request_redraw() {
    if (redraw_pending_) return;
    redraw_pending_ = true;
    QMetaObject::invokeMethod(this, &QtHost::render_now, Qt::QueuedConnection);
}

void QtHost::flush() {
    if (redraw_pending_) render_now();
}

void QtHost::render_now() {
    if (!redraw_pending_) return;  // already drawn by flush()
    // Cleared before drawing, so a redraw requested from inside render_ queues another frame
    // instead of being lost.
    redraw_pending_ = false;
    if (!render_) return;
    const app::Frame frame = render_();
    ++frames_;
    if (frame.wants_animation_frame) {
        // A running timer is left alone: restarting it would push the next animation frame back
        // each time another redraw came in between.
        if (!animation_.isActive()) animation_.start();
    }
}

void QtHost::run_background(std::function<ApplyStep()> work) {
    std::shared_ptr<Mailbox> mailbox = mailbox_;
    // Counted before the pool takes the job, so waiting jobs count too: six started together on
    // four threads read as 6.
    ++g_running_jobs;
    pool_->start([work = std::move(work), mailbox] {
        ApplyStep step;
        try {
            step = work();
        } catch (...) {
            // The job's own code reports its failures; a throw must not end the thread.
        }
        // A job that threw or returned nothing leaves step empty and posts nothing. The count
        // drops only after the post, so at zero the results are queued, though perhaps not yet
        // applied.
        if (step) mailbox->post(std::move(step));
        --g_running_jobs;
    });
}

void QtHost::start_timer(std::chrono::milliseconds period, std::function<bool()> tick) {
    auto* timer = new QTimer(this);
    timer->setInterval(static_cast<int>(period.count()));
    connect(timer, &QTimer::timeout, this, [timer, tick = std::move(tick)] {
        if (!tick()) {
            timer->stop();
            // Deleting the timer directly would destroy this lambda while it is still running.
            timer->deleteLater();
        }
    });
    timer->start();
}

void QtHost::pick_folder(const std::string& prompt,
                         std::function<void(std::optional<std::filesystem::path>)> done) {
    // Qt's own dialog: it shows the prompt on its confirm button, which native ones may not.
    auto* dialog = new QFileDialog(window_);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(prompt));
    // Not the working folder, which is wherever the program happened to be started from.
    dialog->setDirectory(QDir::homePath());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // QDialog::finished also fires after a choice; the shared flag stops it from reporting a
    // second, empty answer. On cancel it is still false, and done gets nullopt.
    auto answered = std::make_shared<bool>(false);
    connect(dialog, &QFileDialog::fileSelected, this, [done, answered](const QString& file) {
        *answered = true;
        done(std::filesystem::path(file.toStdString()));
    });
    connect(dialog, &QDialog::finished, this, [done, answered](int) {
        if (!*answered) done(std::nullopt);
        *answered = true;
    });
    dialog->open();
}

bool QtHost::text_input_focused() const {
    // With no focused widget the cast gets null and yields null, so the answer is false.
    return qobject_cast<TextInputWidget*>(QApplication::focusWidget()) != nullptr;
}

void QtHost::scroll_list_to_top() {
    if (list_scroller_) list_scroller_();
}

Result<void> QtHost::reveal_in_file_manager(const std::filesystem::path& path) {
    return platform::reveal_in_file_manager(path);
}

platform::OpenOutcome QtHost::open_with_default_app(const std::filesystem::path& path,
                                                    std::function<void(std::string)> on_failed) {
    if (!on_failed) return platform::open_with_default_app(path);
    return platform::open_with_default_app(
        path, {}, [mailbox = mailbox_, on_failed = std::move(on_failed)](std::string message) {
            // Whatever thread reports the failure, on_failed runs on the host's thread, and not at
            // all once the host is gone.
            mailbox->post([on_failed, message = std::move(message)] { on_failed(message); });
        });
}

}  // namespace larkhome::ui
