/*
 * Builds the window's parts once and then brings them up to date from the app's state, frame by
 * frame. The constructor makes the views, hands them to the RootView and keeps plain pointers for
 * later; render() prepares a frame and passes it to sync(), which gives the parts one shared
 * context. app_ is a weak pointer, so both do nothing once the app is gone.
 */
#include "ui/kit/box.h"
#include "ui/main_window.h"

#include "ui/frame/main_content.h"
#include "ui/frame/sidebar.h"
#include "ui/frame/top_bar.h"
#include "ui/key_names.h"
#include "ui/logo.h"
#include "ui/qt_host.h"
#include "ui/toast_view.h"
#include "ui/views/views.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace larkhome::ui {

MainWindow::MainWindow(std::shared_ptr<app::LarkhomeApp> app, QtHost& host, QWidget* parent)
    : QWidget(parent), app_(app), env_{app, &host} {
    setObjectName(QStringLiteral("main-window"));
    auto* layout = kit::flat_layout(this, kit::Axis::Column);
    root_ = new RootView;
    layout->addWidget(root_);

    sidebar_ = new Sidebar(env_);
    top_bar_ = new TopBar(env_, app->text_field(app::TextField::Search));
    content_ = new MainContent(env_, views::make_collection_header(env_), views::make_resource_list(env_),
                               views::make_collections_grid(env_), views::make_photos_grid(env_),
                               views::make_folders_view(env_), views::make_status_view(env_));
    drawer_ = views::make_drawer(env_);
    player_bar_ = views::make_player_bar(env_);
    root_->set_sidebar(sidebar_);
    root_->set_top_bar(top_bar_);
    root_->set_content(content_);
    root_->set_drawer(drawer_);
    root_->set_player_bar(player_bar_);

    // The order is shared with open[] and layers[] in sync(): index 2 is the sign-in dialog in all
    // three, so a new overlay must take the same place in each.
    overlays_ = {views::make_now_playing(env_), views::make_lightbox(env_), views::make_sign_in_dialog(env_),
                 views::make_delete_account_dialog(env_)};
    root_->set_layer(Layer::NowPlaying, overlays_[0]);
    root_->set_layer(Layer::Lightbox, overlays_[1]);
    root_->set_layer(Layer::SignIn, overlays_[2]);
    root_->set_layer(Layer::DeleteAccount, overlays_[3]);
    toast_ = new ToastView;
    root_->set_layer(Layer::Toast, toast_);

    // Captures a copy of env_ instead of the window; a key for which key_down_from() gives no
    // value does not reach the app.
    root_->on_key_down = [env = env_](QKeyEvent* e) {
        const auto key = key_down_from(e->key(), e->modifiers(), e->text());
        if (key) env.with_app([&](app::LarkhomeApp& a) { a.handle_root_key_down(*key); });
    };
    root_->setFocus(Qt::OtherFocusReason);
    if (!logo_pixmap().isNull()) setWindowIcon(QIcon(logo_pixmap()));
}

void MainWindow::place_centred() {
    setWindowTitle(QString::fromLatin1(kWindowTitle));
    setMinimumSize(kMinWindowWidth, kMinWindowHeight);
    resize(kWindowWidth, kWindowHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // In an available area of 1920 x 1040 at (0, 0) the window lands at (350, 130).
        const QRect area = screen->availableGeometry();
        // QRect::center() rounds down; place the window by halving the free room instead.
        move(area.x() + (area.width() - kWindowWidth) / 2, area.y() + (area.height() - kWindowHeight) / 2);
    }
}

app::Frame MainWindow::render() {
    auto a = app_.lock();
    if (!a) return {};
    app::Frame frame = app::prepare_frame(*a);
    sync(frame);
    return frame;
}

void MainWindow::sync(const app::Frame& frame) {
    // Locked here again because sync() can be called without render(); the shared pointer keeps
    // the app alive until the last part is synced.
    auto a = app_.lock();
    if (!a) return;
    const ViewContext ctx{*a, frame};
    sidebar_->sync(ctx);
    top_bar_->sync(ctx);
    content_->sync(ctx);
    root_->show_drawer(a->lyrics_drawer_open());
    // A closed drawer is skipped and catches up in the first frame that finds it open.
    if (a->lyrics_drawer_open()) drawer_->sync(ctx);
    player_bar_->sync(ctx);

    const bool open[] = {a->now_playing_open(), a->lightbox_index().has_value(), a->auth_modal_open(),
                         a->delete_modal_open()};
    const Layer layers[] = {Layer::NowPlaying, Layer::Lightbox, Layer::SignIn, Layer::DeleteAccount};
    for (std::size_t i = 0; i < overlays_.size(); ++i) {
        // Synced before it is shown, so an opening overlay appears with this frame's contents and
        // not with those of its last use.
        if (open[i]) overlays_[i]->sync(ctx);
        root_->show_layer(layers[i], open[i]);
    }

    const std::optional<app::Toast>& toast = a->toast();
    if (toast) {
        // The message is set before the toast is placed and shown, so both steps already work with
        // the new text. When the toast ends, only the layer is hidden.
        toast_->set_message(QString::fromStdString(toast->message));
        root_->place_toast();
    }
    root_->show_layer(Layer::Toast, toast.has_value());
}

}  // namespace larkhome::ui
