/*
 * Runs signing in and registering from one card, with the mode kept in the app and not in the
 * widgets. The constructor builds the controls of both modes once. A tab press only sets the mode
 * through `with_app`; `sync` reads it back and derives the title, the tab colours, the visibility
 * of the nickname field and the submit label from it. Closing goes through the app as well, and
 * ModalLayer calls `closed` after the layer is hidden.
 */
#include "ui/dialogs/sign_in_dialog.h"

#include "ui/dialogs/delete_account_dialog.h"
#include "ui/frame/lang_switcher.h"
#include "ui/icons.h"
#include "ui/kit/icon.h"
#include "ui/kit/text_line.h"
#include "ui/text_input_widget.h"
#include "ui/theme.h"
#include "ui/views/settings_kit.h"
#include "ui/views/settings_texts.h"
#include "ui/views/views.h"

namespace larkhome::ui {

namespace c = theme::color;
using views::CenteredButton;
using views::WrapText;

SignInDialog::SignInDialog(ViewEnv env, QWidget* parent)
    : ModalLayer(std::move(env), "auth-modal-backdrop", parent) {
    kit::Pressable* card = this->card();
    card->setObjectName(QStringLiteral("auth-modal-card"));

    auto* header = new kit::Box(kit::Axis::Row);
    header->set_style(kit::BoxStyle().with_gap(8));
    title_ = new kit::TextLine;
    title_->set_font_spec(16, 700);
    auto* tools = new kit::Box(kit::Axis::Row);
    tools->set_style(kit::BoxStyle().with_gap(8));
    lang_ = new LangSwitcher(env_, "auth");
    auto* close = dialog_close_button("btn-auth-close");
    close->on_press([this] { close_by_hand(); });
    tools->add(lang_);
    tools->add(close);
    header->add(title_, 1);
    header->add(tools);
    card->add(header);

    subtitle_ = new WrapText;
    subtitle_->set_color(c::kSecondary);
    card->add(subtitle_);

    auto* tabs = new kit::Box(kit::Axis::Row);
    tabs->set_style(kit::BoxStyle()
                        .with_padding(kit::Edges::all(3))
                        .with_gap(6)
                        .with_radius(8)
                        .with_background(c::kNeutral));
    tab_login_ = new CenteredButton("tab-login");
    tab_register_ = new CenteredButton("tab-register");
    for (auto [tab, register_mode] : {std::pair{tab_login_, false}, std::pair{tab_register_, true}}) {
        tab->set_propagates(true);
        // `register_mode` is a structured binding, which a C++17 lambda cannot capture directly;
        // the init-capture gives each tab its own copy of the flag.
        tab->on_press([env = env_, register_mode = register_mode] {
            env.with_app([register_mode](app::LarkhomeApp& a) { a.set_auth_register_mode(register_mode); });
        });
        tabs->add(tab, 1);
    }
    card->add(tabs);

    auto* fields = new kit::Box(kit::Axis::Column);
    fields->set_style(kit::BoxStyle().with_gap(10));
    // Used without a null check below, so the app must be alive during construction. The fields
    // are tied to the app's own text models.
    auto a = env_.app.lock();
    username_ = add_field(a->text_field(app::TextField::Username));
    username_->setObjectName(QStringLiteral("auth-username"));
    password_ = add_field(a->text_field(app::TextField::Password));
    password_->setObjectName(QStringLiteral("auth-password"));
    nickname_ = add_field(a->text_field(app::TextField::Nickname));
    nickname_->setObjectName(QStringLiteral("auth-nickname"));
    for (TextInputWidget* f : {username_, password_, nickname_}) fields->add(f);
    card->add(fields);

    add_error_line("auth-error");

    submit_ = new CenteredButton("btn-auth-submit");
    submit_->set_style(
        kit::BoxStyle().with_padding(kit::Edges::xy(0, 9)).with_radius(8).with_background(c::kAccent));
    submit_->set_propagates(true);
    submit_->on_press([env = env_] { env.with_app([](app::LarkhomeApp& a) { a.submit_auth(); }); });
    card->add(submit_);
}

void SignInDialog::sync(const ViewContext& ctx) {
    const bool zh = ctx.frame.is_zh;
    const app::LarkhomeApp& a = ctx.app;
    // Read once, so title, tabs, nickname field and submit label agree on the mode within one
    // call.
    const bool reg = a.auth_register_mode();
    title_->set_text((reg ? texts::kRegisterTitle : texts::kSignInTitle).pick(zh));
    lang_->sync(ctx);
    subtitle_->set_text(texts::kAuthSubtitle.pick(zh));
    // Exactly one tab is active. With `reg` false the login tab gets the surface background and
    // accent text, while the register tab blends into the neutral strip with secondary text.
    for (auto [tab, label, active] : {std::tuple{tab_login_, texts::kTabLogin, !reg},
                                      std::tuple{tab_register_, texts::kTabRegister, reg}}) {
        tab->set_style(kit::BoxStyle()
                           .with_padding(kit::Edges::xy(0, 6))
                           .with_radius(6)
                           .with_background(active ? c::kSurface : c::kNeutral));
        tab->set_label(label.pick(zh), 12, 600, active ? c::kAccent : c::kSecondary);
    }
    // User name and password serve both modes, so only the nickname field comes and goes. It is
    // synced below even while hidden and so is up to date when the mode changes.
    views::set_shown(nickname_, reg);
    for (TextInputWidget* f : {username_, password_, nickname_}) f->sync();
    show_error(a.auth_error());
    // Busy is tested before the mode: a running request shows `kAuthBusy` in either mode, and only
    // an idle dialog chooses between the register and login labels.
    const texts::Pair& submit = a.auth_busy() ? texts::kAuthBusy
                                : reg         ? texts::kSubmitRegister
                                              : texts::kSubmitLogin;
    submit_->set_label(submit.pick(zh), 14, 700, c::kSurface);
}

// Only tells the app to close; the password is dropped later in `closed`, which also covers
// closings that never pass through here.
void SignInDialog::close_by_hand() {
    env_.with_app([](app::LarkhomeApp& a) { a.close_sign_in(); });
}

void SignInDialog::closed() {
    // A typed password never outlives the dialog it was typed into.
    env_.with_app([this](app::LarkhomeApp& a) {
        // The model is emptied before the field is synced, so the widget picks up the empty text
        // and not the old one.
        a.forget_sign_in_password();
        password_->sync();
    });
}

View* views::make_sign_in_dialog(const ViewEnv& env) { return new SignInDialog(env); }

}  // namespace larkhome::ui
