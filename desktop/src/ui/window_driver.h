#pragma once
// A test entry of the program: with LARKHOME_UI_DRIVER=stdio set, larkhome_tovu reads one
// command per line on its standard input and answers one line on its standard output, acting
// on the real widgets the way a person would (a left press on an element, typing into the
// focused field, a key). End-to-end tests and scripts/screenshots use it; without the
// variable nothing of it exists.
//
//   press ID       left press and release in the middle of the shown element ID (an ID
//                  ending in "*" names the topmost shown element whose id starts so)
//   type TEXT      typed into the focused widget, one key press per character
//   key NAME       Return, Escape, Backspace, Tab or Space to the focused widget
//   text ID        "ok " + every shown line of text inside ID joined by "|"
//   shown ID       "ok 1" when ID is shown, else "ok 0"
//   focus ID       "ok 1" when ID (or a widget inside it) holds the keyboard focus
//   resize W H     window size in logical pixels
//   shot PATH      the window as a PNG file
//   close          closes the window (the program then shuts down)
// Every answer starts with "ok" or "err".
#include <QObject>

#include <memory>
#include <string>

class QSocketNotifier;
class QWidget;

namespace larkhome::ui {

class WindowDriver : public QObject {
    Q_OBJECT
public:
    // Installs the driver over `window` when the environment asks for it; null otherwise.
    static std::unique_ptr<WindowDriver> from_environment(QWidget* window);

    WindowDriver(QWidget* window, int in_fd, int out_fd);
    ~WindowDriver() override;

    // One command line to its answer line (without the newline).
    std::string run(const std::string& line);

private:
    void read_available();
    [[nodiscard]] QWidget* shown(const QString& id) const;

    QWidget* window_;
    int in_fd_, out_fd_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::string pending_;
};

}  // namespace larkhome::ui
