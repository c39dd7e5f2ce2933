/*
 * Lets whoever holds the other ends of two descriptors work the window with lines of text. A
 * socket notifier wakes read_available from the event loop; it gathers bytes in pending_, cuts off
 * complete lines, hands each to run and writes the answer before it starts the next line, so
 * answers come in the order of the commands. run finds widgets by object name through shown and
 * sends them made-up key and mouse events. These are delivered synchronously, so their handlers
 * have returned by the time the answer goes out.
 */
#include "ui/window_driver.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QSocketNotifier>

#include <cstdlib>
#include <unistd.h>

namespace larkhome::ui {

namespace {

// Bounds, in bytes, the unfinished line that may stay in pending_ between two reads.
constexpr std::size_t kMaxLine = 64 * 1024;

// An empty value gives a bare "ok" with no trailing space.
std::string ok(const QString& value = {}) { return value.isEmpty() ? "ok" : "ok " + value.toStdString(); }

// The key of a name the driver knows; 0 for any other.
int key_of(const QString& name) {
    // Names match exactly, case included. A new key whose text matters to widgets also needs an
    // entry where run picks the text.
    if (name == QLatin1String("Return")) return Qt::Key_Return;
    if (name == QLatin1String("Escape")) return Qt::Key_Escape;
    if (name == QLatin1String("Backspace")) return Qt::Key_Backspace;
    if (name == QLatin1String("Tab")) return Qt::Key_Tab;
    if (name == QLatin1String("Space")) return Qt::Key_Space;
    return 0;
}

// Under a bare X server nothing activates the window, so QApplication has no focus widget;
// the window's own focus widget is the one a key would reach.
QWidget* focus_of(QWidget* window) {
    QWidget* f = window->focusWidget();
    return f ? f : QApplication::focusWidget();
}

// Focus is looked up afresh for each key, so when one key moves the focus the next one goes to the
// new widget. Without any focus widget the key is dropped.
void send_key(QWidget* window, int key, const QString& text) {
    QWidget* target = focus_of(window);
    if (!target) return;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
}

}  // namespace

std::unique_ptr<WindowDriver> WindowDriver::from_environment(QWidget* window) {
    const char* mode = std::getenv("LARKHOME_UI_DRIVER");
    if (!mode || std::string(mode) != "stdio") return nullptr;
    return std::make_unique<WindowDriver>(window, STDIN_FILENO, STDOUT_FILENO);
}

WindowDriver::WindowDriver(QWidget* window, int in_fd, int out_fd)
    : window_(window), in_fd_(in_fd), out_fd_(out_fd) {
    // The notifier fires only while an event loop runs on this thread, so commands are carried out
    // between other UI events.
    notifier_ = std::make_unique<QSocketNotifier>(in_fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { read_available(); });
}

// Defined here because the header only forward-declares QSocketNotifier, and unique_ptr needs the
// complete type to delete it.
WindowDriver::~WindowDriver() = default;

void WindowDriver::read_available() {
    char buf[4096];
    // One read per activation: a second could find nothing waiting and block the UI thread.
    const ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n <= 0) {
        // A descriptor at end of file stays readable, so an enabled notifier would fire without
        // end.
        notifier_->setEnabled(false);  // the other side went away: nothing more will come
        return;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    std::size_t at;
    // A read may end anywhere: "key Tab\nsho" runs "key Tab" and keeps "sho" for the next read.
    // The line leaves pending_ before it runs, so a nested event loop that reads more input does
    // not run it twice.
    while ((at = pending_.find('\n')) != std::string::npos) {
        const std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        const std::string reply = run(line) + "\n";
        std::size_t done = 0;
        // write may take only part of the answer, so the rest is offered again.
        while (done < reply.size()) {
            const ssize_t w = ::write(out_fd_, reply.data() + done, reply.size() - done);
            if (w <= 0) return;
            done += static_cast<std::size_t>(w);
        }
    }
    if (pending_.size() > kMaxLine) pending_.clear();
}

QWidget* WindowDriver::shown(const QString& id) const {
    if (id.endsWith(QLatin1Char('*'))) {  // the topmost shown element whose id starts so
        const QString prefix = id.chopped(1);
        QWidget* best = nullptr;
        // Heights are compared in window coordinates because the candidates may have different
        // parents; tops at 40 and 120 give the one at 40. On a tie the first found stays.
        for (QWidget* w : window_->findChildren<QWidget*>())
            if (w->isVisible() && w->objectName().startsWith(prefix) &&
                (!best || w->mapTo(window_, QPoint()).y() < best->mapTo(window_, QPoint()).y()))
                best = w;
        return best;
    }
    for (QWidget* w : window_->findChildren<QWidget*>(id))
        if (w->isVisible()) return w;
    // findChildren leaves out the window itself, so its own name is tried last.
    return window_->objectName() == id ? window_ : nullptr;
}

std::string WindowDriver::run(const std::string& line) {
    const QString text = QString::fromStdString(line);
    // Only the first space separates: "type a b" gives the verb "type" and the text "a b".
    const qsizetype space = text.indexOf(QLatin1Char(' '));
    const QString verb = space < 0 ? text : text.left(space);
    const QString arg = space < 0 ? QString() : text.mid(space + 1);

    if (verb == QLatin1String("type")) {
        // Going by code points keeps a character outside the basic plane in one key press, where
        // going by QChar would split its surrogate pair.
        for (const uint cp : arg.toUcs4())
            send_key(window_, 0, QString::fromUcs4(reinterpret_cast<const char32_t*>(&cp), 1));
        return ok();
    }
    if (verb == QLatin1String("key")) {
        const int key = key_of(arg);
        if (!key) return "err unknown key";
        const QString text = key == Qt::Key_Return  ? QStringLiteral("\r")
                             : key == Qt::Key_Space ? QStringLiteral(" ")
                                                    : QString();
        send_key(window_, key, text);
        return ok();
    }
    if (verb == QLatin1String("resize")) {
        const QStringList wh = arg.split(QLatin1Char(' '));
        // Empty parts count, so "800  600" with two spaces splits into three and is refused.
        if (wh.size() != 2) return "err resize W H";
        window_->resize(wh[0].toInt(), wh[1].toInt());
        return ok();
    }
    if (verb == QLatin1String("shot")) {
        return window_->grab().save(arg, "PNG") ? ok() : "err could not write the picture";
    }
    if (verb == QLatin1String("close")) {
        window_->close();
        return ok();
    }
    QWidget* w = shown(arg);
    // Answered before the null check, since a missing element is a valid result here and an error
    // for the verbs below.
    if (verb == QLatin1String("shown")) return ok(w ? QStringLiteral("1") : QStringLiteral("0"));
    if (!w) return "err not shown: " + line;
    if (verb == QLatin1String("focus")) {
        QWidget* f = focus_of(window_);
        // isAncestorOf is false for the widget itself, hence the separate comparison.
        return ok(f && (f == w || w->isAncestorOf(f)) ? QStringLiteral("1") : QStringLiteral("0"));
    }
    if (verb == QLatin1String("text")) {
        QStringList parts;
        if (auto* own = qobject_cast<QLabel*>(w)) parts << own->text();
        for (auto* label : w->findChildren<QLabel*>())
            if (label->isVisibleTo(w) && !label->text().isEmpty()) parts << label->text();
        // An answer must stay on one line, so line breaks become spaces: labels "A\nB" and "C"
        // give "A B|C".
        return ok(parts.join(QLatin1Char('|')).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    }
    if (verb == QLatin1String("press")) {
        const QPoint centre = w->rect().center();
        // A sent event skips Qt's own hit testing, so the child under the centre is looked up
        // here. In a 100 by 40 element the centre is (49, 19); a child placed at (40, 10) gets the
        // press at (9, 9).
        QWidget* target = w->childAt(centre);
        if (!target) target = w;
        const QPoint local = target->mapFrom(w, centre);
        const QPointF scene = target->mapTo(target->window(), local);
        const QPointF global = target->mapToGlobal(local);
        QMouseEvent press(QEvent::MouseButtonPress, local, scene, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        // The buttons argument is the state after the event, so a release names the left button
        // but reports none held.
        QMouseEvent release(QEvent::MouseButtonRelease, local, scene, global, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QApplication::sendEvent(target, &release);
        return ok();
    }
    return "err unknown command";
}

}  // namespace larkhome::ui
