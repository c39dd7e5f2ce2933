#pragma once
// The one main window "Quillnest": the root view with every part of the frame, built once; on
// each frame the render pass is prepared (prepare_frame) and every shown part is synced.
#include "app/frame.h"
#include "ui/root_view.h"
#include "ui/view.h"

#include <QWidget>

#include <memory>

namespace larkhome::ui {

class MainContent;
class Sidebar;
class ToastView;
class TopBar;

inline constexpr int kWindowWidth = 1220;
inline constexpr int kWindowHeight = 780;
inline constexpr int kMinWindowWidth = 960;
inline constexpr int kMinWindowHeight = 640;
inline constexpr const char* kWindowTitle = "Quillnest";

class MainWindow : public QWidget {
    Q_OBJECT
public:
    // `app` and `host` outlive the window.
    MainWindow(std::shared_ptr<app::LarkhomeApp> app, QtHost& host, QWidget* parent = nullptr);

    // One frame: prepare_frame, then sync. UI thread.
    app::Frame render();
    void sync(const app::Frame& frame);

    // Size, minimum size, title, centred on the primary screen's available area.
    void place_centred();

    [[nodiscard]] RootView* root() const { return root_; }
    [[nodiscard]] Sidebar* sidebar() const { return sidebar_; }
    [[nodiscard]] TopBar* top_bar() const { return top_bar_; }
    [[nodiscard]] MainContent* content() const { return content_; }
    [[nodiscard]] ToastView* toast() const { return toast_; }

private:
    std::weak_ptr<app::LarkhomeApp> app_;
    ViewEnv env_;
    RootView* root_;
    Sidebar* sidebar_;
    TopBar* top_bar_;
    MainContent* content_;
    View* drawer_;
    View* player_bar_;
    std::array<View*, 4> overlays_{};  // now playing, lightbox, sign-in, delete account
    ToastView* toast_;
};

}  // namespace larkhome::ui
