/*
 * Builds the settings page as a column of five cards and refreshes it from each frame. The
 * constructor creates the widgets once, mostly without text; sync then fills in the texts in the
 * frame's language and shows or hides the parts that depend on the account and the relay. Those
 * decisions are made in status_view_shape, a function without widgets, and its result is handed to
 * both the account and the relay part, so the two agree within a frame. Button presses reach the
 * app through the view environment.
 */
#include "ui/views/settings_view.h"

#include "local_server.h"
#include "ui/frame/lang_switcher.h"
#include "ui/icons.h"
#include "ui/kit/chip.h"
#include "ui/kit/flow_layout.h"
#include "ui/kit/icon.h"
#include "ui/kit/text_line.h"
#include "ui/qt_host.h"
#include "ui/theme.h"
#include "ui/views/settings_kit.h"
#include "ui/views/settings_texts.h"
#include "ui/views/views.h"

#include <algorithm>

namespace larkhome::ui {

namespace c = theme::color;
using app::IconName;
using views::WrapText;

namespace {

// Reads the bytes as UTF-8, so names and error texts outside ASCII come through intact.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Width the account's lines keep beside the account buttons, and the language card's title
// and text beside the language switcher.
constexpr int kAccountLinesRoom = 260;
// Passed to SplitRow as its lead_room: the smaller of this and the left part's own width hint
// counts when the row decides whether to stack.
constexpr int kLanguageLinesRoom = 300;

// An icon and a title, side by side.
kit::Box* title_row(IconName icon, std::uint32_t icon_rgb, QWidget* title) {
    auto* row = new kit::Box(kit::Axis::Row);
    row->set_style(kit::BoxStyle().with_gap(8));
    auto* i = new kit::IconView;
    i->set_icon(icon_asset(icon), 16, icon_rgb);
    row->add(i);
    // The title takes the rest of the row, which gives a wrapping title a width to wrap in.
    row->add(title, 1);
    return row;
}

kit::TextLine* card_title() {
    auto* t = new kit::TextLine;
    t->set_font_spec(14, 700);
    return t;
}

// Only the colour is set here; the size of 12 comes from WrapText's constructor, and a caller may
// still change it, as the account title does.
WrapText* small_text(std::uint32_t rgb) {
    auto* t = new WrapText;
    t->set_color(rgb);
    return t;
}

// Buttons in a wrapping row that asks for the width of one line: beside the account's lines
// they stay side by side; under them, in a narrow page, they wrap.
class ButtonFlow : public QWidget {
public:
    ButtonFlow() : flow_(new kit::FlowLayout(this, 8, 8)) {}
    void add(QWidget* button) { flow_->addWidget(button); }
    // Adds up the visible buttons as if they stood on one line and takes the tallest as the
    // height. Widths of 90, 70 and 110 with gaps of 8 give 286. SplitRow reads this hint to decide
    // whether the buttons fit beside the account's lines.
    [[nodiscard]] QSize sizeHint() const override {
        int width = 0, height = 0;
        for (int i = 0; i < flow_->count(); ++i) {
            QLayoutItem* item = flow_->itemAt(i);
            // A hidden button counts as empty and adds neither width nor gap, so the signed-out
            // page asks for the room of its one visible button.
            if (item->isEmpty()) continue;
            // The gap is added only once something has been counted, so none stands before the
            // first visible button.
            width += (width ? flow_->h_gap() : 0) + item->sizeHint().width();
            height = std::max(height, item->sizeHint().height());
        }
        return {width, height};
    }

private:
    kit::FlowLayout* flow_;
};

// Common setup for the page's chips that can be pressed. The caller adds the icon and the handler;
// the label comes with sync, because it depends on the language.
kit::Chip* button(const char* id, kit::BoxStyle style) {
    auto* b = new kit::Chip(id);
    b->set_style(style);
    b->set_propagates(true);
    return b;
}

}  // namespace

// Decides which optional parts of the page are shown, from plain values only, so it can be called
// without a window. A missing `local_running` means that the state is not known.
StatusViewShape status_view_shape(const AppConfig& config, const tunnel::TunnelStats& stats,
                                  std::optional<bool> local_running) {
    StatusViewShape s;
    s.signed_in = !config.token.empty();
    // A token can be there without an account id; the row is then left out rather than shown
    // empty.
    s.account_id_row = s.signed_in && !config.account_uid.empty();
    // Signed out the tunnel never connects, yet the local relay may well run: it is shown
    // running rather than offered again.
    const bool local = local_server::is_local_server_url(config.server_url).has_value() && !stats.connected;
    // An unknown state counts as not running, so the start button is offered in that case.
    s.local_server_running = local && local_running.value_or(false);
    // At most one of the two flags is true. With a local address and no connection, a running
    // server gives the mark and any other state gives the button; with a remote address or a
    // connected tunnel both are false.
    s.start_local_server = local && !s.local_server_running;
    s.diagnostics = !stats.last_error.empty();
    return s;
}

// Works on a copy, so the frame's own figures stay as they are. Only the heartbeat and the latency
// are cleared; the last error stays, and the diagnostics can still be shown when signed out.
tunnel::TunnelStats shown_stats(const tunnel::TunnelStats& stats, const StatusViewShape& shape) {
    tunnel::TunnelStats shown = stats;
    // Signed out there is no session: the tunnel's last heartbeat and latency belong to the
    // account that left and would read as a live connection.
    if (!shape.signed_in) {
        shown.last_heartbeat.clear();
        shown.latency_ms = 0;
    }
    return shown;
}

StatusView::StatusView(ViewEnv env, QWidget* parent) : ContentView(parent), env_(std::move(env)) {
    setObjectName(QStringLiteral("status-view"));
    auto* layout = kit::flat_layout(this, kit::Axis::Column);
    layout->setSpacing(16);
    // A braced list is evaluated from left to right, so the cards are built in the order in which
    // they appear on the page. Each function also sets the widget members that sync uses later, so
    // a card dropped from this list would leave its members unset.
    for (kit::Box* card : {language_card(), privacy_card(), account_card(), relay_card(), shortcuts_card()})
        layout->addWidget(card);
}

kit::Box* StatusView::language_card() {
    auto* left = new kit::Box(kit::Axis::Column);
    left->set_style(kit::BoxStyle().with_gap(4));
    language_title_ = card_title();
    language_body_ = small_text(c::kSecondary);
    left->add(title_row(IconName::Globe, c::kAccent, language_title_));
    left->add(language_body_);
    lang_ = new LangSwitcher(env_, "settings");
    // In a narrow page the switcher goes under the title rather than cut it.
    auto* card = new views::SplitRow(left, lang_, kLanguageLinesRoom);
    card->setObjectName(QStringLiteral("settings-language-card"));
    // SplitRow takes this gap as the distance between its two parts when it checks whether they
    // fit side by side.
    card->set_style(views::card_style().with_gap(12));
    return card;
}

kit::Box* StatusView::privacy_card() {
    auto* card = new kit::Box(kit::Axis::Column);
    card->setObjectName(QStringLiteral("settings-privacy-card"));
    card->set_style(views::card_style().with_gap(8));
    privacy_title_ = card_title();
    privacy_badge_ = new kit::Chip;
    privacy_badge_->set_style(
        kit::BoxStyle().with_padding(kit::Edges::xy(10, 3)).with_radius(99).with_background(c::kOnlineSoft));
    // The badge has no press handler, so it keeps the plain arrow and does not look like a button.
    privacy_badge_->setCursor(Qt::ArrowCursor);
    // Without a lead_room the title counts at its full width, so the badge moves below before the
    // title would have to give up space.
    auto* header =
        new views::SplitRow(title_row(IconName::Shield, c::kOnline, privacy_title_), privacy_badge_);
    header->setObjectName(QStringLiteral("settings-privacy-header"));
    privacy_body_ = small_text(c::kSecondary);
    card->add(header);
    card->add(privacy_body_);
    return card;
}

kit::Box* StatusView::account_card() {
    auto* left = new kit::Box(kit::Axis::Column);
    left->set_style(kit::BoxStyle().with_gap(6));
    left->setMinimumWidth(0);
    // A wrapping text and not the one-line title of the other cards, because it holds the user's
    // names, which can be long.
    account_title_ = small_text(c::kText);
    account_title_->setObjectName(QStringLiteral("settings-account-title"));
    account_title_->set_font_spec(14, 700);
    left->add(title_row(IconName::User, c::kAccent, account_title_));

    auto* id_row = new kit::Box(kit::Axis::Row);
    id_row->set_style(kit::BoxStyle().with_gap(8));
    // Kept so that sync can hide the id and its copy button together, as one row.
    id_row_ = id_row;
    auto chip_style =
        kit::BoxStyle().with_padding(kit::Edges::xy(8, 3)).with_radius(6).with_background(c::kNeutral);
    chip_style.border_all(1, c::kBorder);
    id_chip_ = new kit::Chip("settings-account-id");
    id_chip_->set_style(chip_style);
    id_chip_->setCursor(Qt::ArrowCursor);
    id_chip_->set_propagates(true);
    auto copy_style = kit::BoxStyle()
                          .with_padding(kit::Edges::xy(9, 3))
                          .with_gap(4)
                          .with_radius(6)
                          .with_background(c::kNeutral);
    copy_style.border_all(1, c::kBorder);
    // No handler is set here: what it copies depends on the account, so sync_account sets it
    // together with the label.
    copy_ = button("btn-copy-account-uid", copy_style);
    copy_->set_icon(icon_asset(IconName::Copy), 12, c::kSecondary);
    id_row->add(id_chip_);
    id_row->add(copy_);
    // Takes the spare width, so the chip and the button stay together at the left.
    id_row->add_stretch();
    left->add(id_row);
    device_line_ = small_text(c::kSecondary);
    device_line_->setObjectName(QStringLiteral("settings-device-line"));
    left->add(device_line_);

    // A wrapping row: in a narrow page the buttons take a second line rather than shrink.
    auto* right = new ButtonFlow;
    right->setObjectName(QStringLiteral("settings-account-buttons"));
    open_auth_ = button(
        "btn-open-auth",
        kit::BoxStyle().with_padding(kit::Edges::xy(12, 7)).with_radius(8).with_background(c::kAccentSoft));
    // The handler owns a copy of the environment and uses no member of the view, so it does not
    // depend on `this`. The other handlers on this page are built the same way.
    open_auth_->on_press([env = env_] { env.with_app([](app::LarkhomeApp& a) { a.open_sign_in(); }); });
    logout_ = button("btn-logout", kit::BoxStyle()
                                       .with_padding(kit::Edges::xy(12, 7))
                                       .with_gap(4)
                                       .with_radius(8)
                                       .with_background(c::kDangerSoft));
    logout_->set_icon(icon_asset(IconName::LogOut), 13, c::kDanger);
    logout_->on_press([env = env_] { env.with_app([](app::LarkhomeApp& a) { a.logout(); }); });
    auto delete_style = kit::BoxStyle()
                            .with_padding(kit::Edges::xy(12, 7))
                            .with_gap(4)
                            .with_radius(8)
                            .with_background(c::kSurface);
    delete_style.border_all(1, c::kDanger);
    delete_ = button("btn-delete-account", delete_style);
    delete_->set_icon(icon_asset(IconName::Trash2), 13, c::kDanger);
    delete_->on_press([env = env_] { env.with_app([](app::LarkhomeApp& a) { a.open_delete_account(); }); });
    // The order here is the order on screen. When signed out, the last two are hidden and the
    // first stands alone.
    right->add(open_auth_);
    right->add(logout_);
    right->add(delete_);

    // The buttons never shrink; in a narrow page they go under the account's lines.
    auto* card = new views::SplitRow(left, right, kAccountLinesRoom);
    card->setObjectName(QStringLiteral("settings-account-card"));
    card->set_style(views::card_style().with_gap(12));
    return card;
}

kit::Box* StatusView::relay_card() {
    auto* card = new kit::Box(kit::Axis::Column);
    card->setObjectName(QStringLiteral("settings-relay-card"));
    card->set_style(views::card_style().with_gap(8));
    relay_title_ = card_title();
    auto* buttons = new kit::Box(kit::Axis::Row);
    buttons->set_style(kit::BoxStyle().with_gap(8));
    // This button and the chip after it share one place in the row: both are always built, and
    // sync_relay shows one of them or neither.
    start_server_ = button("btn-start-local-server", kit::BoxStyle()
                                                         .with_padding(kit::Edges::xy(12, 6))
                                                         .with_gap(4)
                                                         .with_radius(8)
                                                         .with_background(c::kAccent));
    start_server_->set_icon(icon_asset(IconName::Play), 13, c::kSurface);
    start_server_->on_press(
        [env = env_] { env.with_app([](app::LarkhomeApp& a) { a.start_local_server_action(); }); });
    server_running_ = new kit::Chip("settings-local-server-running");
    server_running_->set_style(kit::BoxStyle()
                                   .with_padding(kit::Edges::xy(12, 6))
                                   .with_gap(4)
                                   .with_radius(8)
                                   .with_background(c::kOnlineSoft));
    server_running_->set_icon(icon_asset(IconName::Zap), 13, c::kOnline);
    server_running_->setCursor(Qt::ArrowCursor);
    reconnect_ = button("btn-reconnect-tunnel", kit::BoxStyle()
                                                    .with_padding(kit::Edges::xy(12, 6))
                                                    .with_gap(4)
                                                    .with_radius(8)
                                                    .with_background(c::kNeutral));
    reconnect_->set_icon(icon_asset(IconName::RefreshCw), 13, c::kText);
    reconnect_->on_press([env = env_] {
        env.with_app([](app::LarkhomeApp& a) {
            const bool zh = a.i18n().zh;  // the language at the moment of the press
            // The toast follows the request at once and does not wait for a connection; the
            // metrics and diagnostics below come from the stats of a later frame.
            a.tunnel_handle().reconnect_now();
            a.show_toast(texts::kReconnecting.pick(zh).toStdString());
        });
    });
    buttons->add(start_server_);
    buttons->add(server_running_);
    buttons->add(reconnect_);
    buttons->add_stretch();  // under the title they start at its left edge
    auto* header = new views::SplitRow(title_row(IconName::Zap, c::kAccent, relay_title_), buttons);
    header->setObjectName(QStringLiteral("settings-relay-header"));
    card->add(header);

    metrics_ = small_text(c::kSecondary);
    metrics_->setObjectName(QStringLiteral("settings-tunnel-metrics"));
    card->add(metrics_);
    // The coloured box is a widget of its own around the text, so hiding it also removes its
    // padding and background; hiding only the text would leave an empty red strip.
    diagnostics_box_ = new kit::Box(kit::Axis::Column);
    diagnostics_box_->setObjectName(QStringLiteral("settings-tunnel-diagnostics"));
    diagnostics_box_->set_style(
        kit::BoxStyle().with_padding(kit::Edges::xy(10, 7)).with_radius(8).with_background(c::kDangerSoft));
    diagnostics_ = small_text(c::kDanger);
    diagnostics_box_->add(diagnostics_);
    card->add(diagnostics_box_);
    footer_ = small_text(c::kMuted);
    card->add(footer_);
    return card;
}

kit::Box* StatusView::shortcuts_card() {
    auto* card = new kit::Box(kit::Axis::Column);
    card->setObjectName(QStringLiteral("settings-shortcuts-card"));
    card->set_style(views::card_style().with_gap(10));
    shortcuts_title_ = card_title();
    card->add(title_row(IconName::Settings, c::kAccent, shortcuts_title_));
    auto* grid = new QWidget;
    grid->setObjectName(QStringLiteral("settings-shortcuts-grid"));
    auto* flow = new kit::FlowLayout(grid, 10, 10);
    // Runs over the table and writes shortcut_text_[i] for each row, so that array must be at
    // least as long as kShortcuts. A row added to the table needs an entry there too.
    for (std::size_t i = 0; i < std::size(texts::kShortcuts); ++i) {
        auto* item = new kit::Box(kit::Axis::Row);
        auto is = kit::BoxStyle()
                      .with_padding(kit::Edges::xy(10, 6))
                      .with_gap(8)
                      .with_radius(8)
                      .with_background(c::kWindow);
        is.border_all(1, c::kBorder);
        item->set_style(is);
        auto* key = new kit::Box(kit::Axis::Row);
        auto ks =
            kit::BoxStyle().with_padding(kit::Edges::xy(7, 2)).with_radius(5).with_background(c::kSurface);
        ks.border_all(1, c::kBorder);
        key->set_style(ks);
        auto* key_text = new kit::TextLine;
        key_text->set_font_spec(12, 700);
        key_text->set_shrinkable(false);
        // Set once and not touched by sync, since a key's name is the same in both languages.
        key_text->set_text(QString::fromUtf8(texts::kShortcuts[i].key));
        key->add(key_text);
        // Only the description's label is kept, without text for now; sync fills it by the same
        // index.
        shortcut_text_[i] = new kit::TextLine;
        shortcut_text_[i]->set_font_spec(12);
        shortcut_text_[i]->set_color(c::kSecondary);
        shortcut_text_[i]->set_shrinkable(false);
        item->add(key);
        item->add(shortcut_text_[i]);
        flow->addWidget(item);
    }
    card->add(grid);
    return card;
}

// Brings the whole page up to date with one frame. It is written to be run again and again: it
// creates no widgets, and it sets each text anew, so a switch of language needs no separate step.
void StatusView::sync(const ViewContext& ctx) {
    const bool zh = ctx.frame.is_zh;
    // Worked out once per sync and passed on, so the account and the relay card cannot disagree
    // about being signed in.
    const StatusViewShape shape =
        status_view_shape(ctx.app.app_config(), ctx.frame.stats, ctx.app.local_server_running());
    language_title_->set_text(texts::kLanguageTitle.pick(zh));
    language_body_->set_text(texts::kLanguageBody.pick(zh));
    lang_->sync(ctx);
    privacy_title_->set_text(texts::kPrivacyTitle.pick(zh));
    privacy_badge_->set_label(texts::kPrivacyBadge.pick(zh), 12, 600, c::kOnline);
    privacy_body_->set_text(texts::kPrivacyBody.pick(zh));
    sync_account(ctx, shape);
    sync_relay(ctx, shape);
    shortcuts_title_->set_text(texts::kShortcutsTitle.pick(zh));
    // Goes by the length of the label array while reading the table, so the array must not be
    // longer than kShortcuts either.
    for (std::size_t i = 0; i < shortcut_text_.size(); ++i)
        shortcut_text_[i]->set_text(texts::kShortcuts[i].description.pick(zh));
}

void StatusView::sync_account(const ViewContext& ctx, const StatusViewShape& shape) {
    const bool zh = ctx.frame.is_zh;
    const AppConfig& config = ctx.app.app_config();
    // An empty nickname falls back to the user name, which then appears twice: "Signed in as mia01
    // (@mia01)".
    const std::string& display = config.nickname.empty() ? config.username : config.nickname;
    account_title_->set_text(
        shape.signed_in ? texts::fill_all(texts::kSignedInAs.pick(zh), {q(display), q(config.username)})
                        : texts::kNotSignedIn.pick(zh));
    views::set_shown(id_row_, shape.account_id_row);
    // While the row is hidden, the chip and the copy handler keep their old values. They cannot be
    // reached then, and both are renewed in the same sync that shows the row again.
    if (shape.account_id_row) {
        id_chip_->set_label(texts::fill_all(QString::fromLatin1(texts::kAccountIdChip),
                                            {texts::kAccountIdLabel.pick(zh), q(config.account_uid)}),
                            12, 500, c::kText);
        copy_->set_label(texts::kCopyId.pick(zh), 12, 500, c::kSecondary);
        // The id and the toast text as this frame shows them.
        copy_->on_press(
            [env = env_, uid = config.account_uid, toast = texts::kAccountIdCopied.pick(zh).toStdString()] {
                env.with_app([&](app::LarkhomeApp& a) {
                    // The clipboard is written before the toast, inside the same call into the
                    // app, so the message does not come up ahead of the copy.
                    env.host->clipboard().write_text(uid);
                    a.show_toast(toast);
                });
            });
    }
    // Not tied to the sign-in: the device's name and id are also shown when signed out.
    device_line_->set_text(
        texts::fill_all(texts::kDeviceLine.pick(zh), {q(config.device_name), q(config.device_id)}));
    // One button serves both states. Only its label changes; the press opens the same sign-in
    // either way.
    open_auth_->set_label(shape.signed_in ? texts::kSwitchAccount.pick(zh) : texts::kSignInNow.pick(zh), 12,
                          600, c::kAccent);
    // Hiding also takes the button out of ButtonFlow's width hint, so the card can return to one
    // row at a smaller width.
    views::set_shown(logout_, shape.signed_in);
    views::set_shown(delete_, shape.signed_in);
    // Labels are also set on hidden buttons, so they already have the right language when they
    // appear.
    logout_->set_label(texts::kSignOut.pick(zh), 12, 400, c::kDanger);
    delete_->set_label(texts::kDeleteAccount.pick(zh), 12, 400, c::kDanger);
}

void StatusView::sync_relay(const ViewContext& ctx, const StatusViewShape& shape) {
    const bool zh = ctx.frame.is_zh;
    relay_title_->set_text(texts::kRelayTitle.pick(zh));
    // The shape never sets this flag and the one for the running mark together, so the button and
    // the mark are not seen side by side.
    views::set_shown(start_server_, shape.start_local_server);
    start_server_->set_label(texts::kStartLocalServer.pick(zh), 12, 600, c::kSurface);
    views::set_shown(server_running_, shape.local_server_running);
    server_running_->set_label(texts::kLocalServerRunning.pick(zh), 12, 600, c::kOnline);
    reconnect_->set_label(texts::kReconnect.pick(zh), 12, 400, c::kText);
    // Goes through shown_stats, so a signed-out page gives the line an empty heartbeat and a
    // latency of 0 in place of the last session's figures.
    metrics_->set_text(q(app::I18n{zh}.tunnel_metrics_line(shown_stats(ctx.frame.stats, shape))));
    views::set_shown(diagnostics_box_, shape.diagnostics);
    // Set even when there is no error; the box around it is hidden then, so the bare "Diagnostics:
    // " is not seen.
    diagnostics_->set_text(texts::fill(texts::kDiagnostics.pick(zh), q(ctx.frame.stats.last_error)));
    footer_->set_text(texts::kRelayFooter.pick(zh));
}

// Returns the page as its base type, so callers need not know StatusView. No parent is passed, so
// the caller has to give the view one or delete it.
ContentView* views::make_status_view(const ViewEnv& env) { return new StatusView(env); }

}  // namespace larkhome::ui
