#pragma once
// The Qt side of the window object: redraws (one coalesced queued render per burst of
// requests), background jobs on a pool of our own whose results come back to the UI thread
// only while the host lives, repeating timers, the 16 ms animation timer that runs only while
// a frame asks for it, Qt's own folder dialog, clipboard, focus, and reveal/open through the
// platform layer.
#include "app/frame.h"
#include "app/host.h"
#include "app/text_input_model.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

class QThreadPool;
class QWidget;

namespace larkhome::app {
class LarkhomeApp;
}

namespace larkhome::ui {

// The system clipboard (CLIPBOARD selection), plain text.
class QtClipboard final : public app::TextClipboard {
public:
    std::optional<std::string> read_text() override;
    void write_text(const std::string& text) override;
};

class QtHost final : public QObject, public app::AppHost {
    Q_OBJECT
public:
    // `render` draws one frame (prepare + sync); it is called on the UI thread, once per burst
    // of redraw requests.
    explicit QtHost(QObject* parent = nullptr);
    ~QtHost() override;

    void set_renderer(std::function<app::Frame()> render) { render_ = std::move(render); }
    void set_window(QWidget* window) { window_ = window; }
    // Who scrolls the resource list / the main scroll area to the top (the views register).
    void set_list_scroller(std::function<void()> scroller) { list_scroller_ = std::move(scroller); }
    void set_main_scroller(std::function<void()> scroller) { main_scroller_ = std::move(scroller); }
    void scroll_main_to_top() {
        if (main_scroller_) main_scroller_();
    }

    // ---- app::AppHost --------------------------------------------------------------------------
    void request_redraw() override;
    void run_background(std::function<ApplyStep()> work) override;
    void start_timer(std::chrono::milliseconds period, std::function<bool()> tick) override;
    void pick_folder(const std::string& prompt,
                     std::function<void(std::optional<std::filesystem::path>)> done) override;
    [[nodiscard]] bool text_input_focused() const override;
    void scroll_list_to_top() override;
    Result<void> reveal_in_file_manager(const std::filesystem::path& path) override;
    platform::OpenOutcome open_with_default_app(const std::filesystem::path& path,
                                                std::function<void(std::string)> on_failed) override;

    QtClipboard& clipboard() { return clipboard_; }

    // Background jobs still running in this process (any host).
    static int running_jobs();

    // Draws now when a redraw is pending (tests use it instead of spinning the event loop).
    void flush();
    [[nodiscard]] bool redraw_pending() const { return redraw_pending_; }
    [[nodiscard]] bool animating() const { return animation_.isActive(); }
    [[nodiscard]] std::uint64_t frames_drawn() const { return frames_; }

private:
    struct Mailbox;  // lets pool threads post to the host only while it exists

    void render_now();

    std::function<app::Frame()> render_;
    std::function<void()> list_scroller_;
    std::function<void()> main_scroller_;
    QPointer<QWidget> window_;
    QThreadPool* pool_;  // never destroyed: quitting must not wait for a running scan
    std::shared_ptr<Mailbox> mailbox_;
    QTimer animation_;
    QtClipboard clipboard_;
    bool redraw_pending_ = false;
    std::uint64_t frames_ = 0;
};

}  // namespace larkhome::ui
