/*
 * Builds the delete-account card once and afterwards only refreshes it from the app state. The
 * constructor stacks header, warning text, password field, error line and the two buttons, and
 * `sync` writes their texts in the current language. The buttons decide nothing themselves: they
 * call the app through `with_app`, and a later `sync` shows the outcome. ModalLayer brings the
 * backdrop and calls `closed` once the layer is hidden.
 */
#include "ui/dialogs/delete_account_dialog.h"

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

// The button comes back without a parent and without a press handler, so the caller has to add it
// to a layout and set `on_press`.
kit::Pressable* dialog_close_button(const char* object_name) {
    auto* b = new kit::Pressable(kit::Axis::Row);
    b->setObjectName(QString::fromLatin1(object_name));
    b->set_style(
        kit::BoxStyle().with_padding(kit::Edges::all(6)).with_radius(6).with_background(c::kNeutral));
    b->set_propagates(true);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* icon = new kit::IconView;
    icon->set_icon(icon_asset(app::IconName::X), 14, c::kSecondary);
    b->add(icon);
    return b;
}

DeleteAccountDialog::DeleteAccountDialog(ViewEnv env, QWidget* parent)
    : ModalLayer(std::move(env), "delete-account-overlay", parent) {
    kit::Pressable* card = this->card();
    card->setObjectName(QStringLiteral("delete-account-card"));

    auto* header = new kit::Box(kit::Axis::Row);
    header->set_style(kit::BoxStyle().with_gap(8));
    title_ = new kit::TextLine;
    title_->set_font_spec(16, 700);
    title_->set_color(c::kDanger);
    auto* close = dialog_close_button("btn-delete-close");
    close->on_press([this] { close_by_hand(); });
    header->add(title_, 1);
    header->add(close);
    card->add(header);

    body_ = new WrapText;
    body_->setObjectName(QStringLiteral("delete-account-body"));
    body_->set_color(c::kSecondary);
    card->add(body_);

    // The result of `lock()` is dereferenced at once, so the app must be alive while the dialog is
    // built.
    password_ = add_field(env_.app.lock()->text_field(app::TextField::DeletePassword));
    password_->setObjectName(QStringLiteral("delete-password"));
    card->add(password_);

    // Appends to the card, so the place of this call puts the error between the field and the
    // buttons; it must also run before the first `show_error`.
    add_error_line("delete-error");

    auto* buttons = new kit::Box(kit::Axis::Row);
    buttons->set_style(kit::BoxStyle().with_gap(10));
    cancel_ = new CenteredButton("btn-delete-cancel");
    cancel_->set_style(
        kit::BoxStyle().with_padding(kit::Edges::xy(0, 9)).with_radius(8).with_background(c::kNeutral));
    cancel_->set_propagates(true);
    cancel_->on_press([this] { close_by_hand(); });
    confirm_ = new CenteredButton("btn-delete-confirm");
    confirm_->set_style(
        kit::BoxStyle().with_padding(kit::Edges::xy(0, 9)).with_radius(8).with_background(c::kDanger));
    confirm_->set_propagates(true);
    confirm_->on_press(
        [env = env_] { env.with_app([](app::LarkhomeApp& a) { a.submit_delete_account(); }); });
    buttons->add(cancel_, 1);
    buttons->add(confirm_, 1);
    card->add(buttons);
}

void DeleteAccountDialog::sync(const ViewContext& ctx) {
    const bool zh = ctx.frame.is_zh;
    const app::LarkhomeApp& a = ctx.app;
    title_->set_text(texts::kDeleteTitle.pick(zh));
    body_->set_text(texts::kDeleteBody.pick(zh));
    password_->sync();
    show_error(a.delete_error());
    cancel_->set_label(texts::kCancel.pick(zh), 14, 400, c::kText);
    confirm_->set_label((a.delete_busy() ? texts::kDeleteBusy : texts::kDeleteConfirm).pick(zh), 14, 700,
                        c::kSurface);
}

// Shared by the X, the cancel button and a press on the backdrop. It only asks the app to close;
// the cleanup waits in `closed` for the hide event.
void DeleteAccountDialog::close_by_hand() {
    env_.with_app([](app::LarkhomeApp& a) { a.close_delete_account(); });
}

// The app drops the password first and the field is synced after it; in the opposite order the
// widget would be synced against the old text.
void DeleteAccountDialog::closed() {
    env_.with_app([this](app::LarkhomeApp& a) {
        a.forget_delete_password();
        password_->sync();
    });
}

View* views::make_delete_account_dialog(const ViewEnv& env) { return new DeleteAccountDialog(env); }

}  // namespace larkhome::ui
