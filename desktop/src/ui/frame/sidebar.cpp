/*
 * Builds the left column, with brand, navigation rows and a relay card, and repaints it from the
 * app state. The constructor creates the widgets once and keeps pointers to those that change;
 * `sync` then sets their texts, colours and visibility. Presses go to the app: a row selects its
 * tab and an account press opens the sign-in dialog. The rows and the tables beside them share one
 * index, the numeric value of the tab.
 */
#include "ui/frame/sidebar.h"

#include "ui/icons.h"
#include "ui/kit/chip.h"
#include "ui/kit/icon.h"
#include "ui/kit/text_line.h"
#include "ui/logo.h"
#include "ui/qt_host.h"
#include "ui/theme.h"
#include "ui/view_texts.h"

#include <QVBoxLayout>

namespace larkhome::ui {

namespace c = theme::color;
using app::IconName;
using app::NavTab;

namespace {
// Indexed by the value of NavTab, like `kNavCountIndex`, `rows_` and `texts::kNavLabels`. A new or
// moved tab has to be changed at the same position in each of them, or rows show the wrong icon,
// text or count.
constexpr IconName kNavIcons[] = {IconName::LayoutGrid, IconName::ListMusic, IconName::Music,
                                  IconName::Film,       IconName::Image,     IconName::FileText,
                                  IconName::FolderOpen, IconName::Settings};
// Which of the six counts a section shows (-1: none).
constexpr int kNavCountIndex[] = {0, 1, 2, 3, 4, 5, -1, -1};
}  // namespace

// Compares the exact lower-case words; any other status, an empty one included, gets the muted
// colour.
std::uint32_t status_dot_color(const std::string& status) {
    if (status == "online") return c::kOnline;
    if (status == "reconnecting") return c::kWarn;
    if (status == "auth_expired") return c::kDanger;
    return c::kMuted;
}

Sidebar::Sidebar(ViewEnv env, QWidget* parent) : View(parent), env_(std::move(env)) {
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(kWidth);
    auto* outer = kit::flat_layout(this, kit::Axis::Column);
    auto* root = new kit::Box(kit::Axis::Column);
    kit::BoxStyle rs;
    rs.padding = kit::Edges::all(14);
    rs.background = c::kSurface;
    rs.right = kit::Border{1, c::kBorder};
    root->set_style(rs);
    outer->addWidget(root);

    auto* top = new kit::Box(kit::Axis::Column);
    top->set_style(kit::BoxStyle().with_gap(16));
    auto* brand = new kit::Box(kit::Axis::Row);
    brand->set_style(kit::BoxStyle().with_padding(kit::Edges::all(6)).with_gap(12));
    brand->add(new LogoView(36, 9));
    auto* brand_texts = new kit::Box(kit::Axis::Column);
    brand_texts->set_style(kit::BoxStyle().with_gap(2));
    auto* title = new kit::TextLine;
    title->set_font_spec(14, 700);
    title->set_text(QString::fromLatin1(texts::kBrandTitle));
    subtitle_ = new kit::TextLine;
    subtitle_->set_font_spec(12);
    subtitle_->set_color(c::kMuted);
    brand_texts->add(title);
    brand_texts->add(subtitle_);
    brand->add(brand_texts, 1);
    top->add(brand);

    auto* nav = new kit::Box(kit::Axis::Column);
    nav->set_style(kit::BoxStyle().with_gap(4));
    for (NavTab tab : app::kNavTabs) nav->add(build_nav_row(tab));
    top->add(nav);

    root->add(top);
    // Takes the spare height and so holds the relay card at the bottom edge.
    root->add_stretch();
    root->add(build_relay_card());
}

// Fills the slot in `rows_` that `sync` later reads and returns the button without a parent, for
// the caller to add.
QWidget* Sidebar::build_nav_row(NavTab tab) {
    const auto i = static_cast<std::size_t>(tab);
    NavRow& row = rows_[i];
    row.button = new kit::Pressable(kit::Axis::Row);
    row.button->setObjectName(QStringLiteral("nav-%1").arg(QLatin1String(app::nav_tab_name(tab))));
    auto* left = new kit::Box(kit::Axis::Row);
    left->set_style(kit::BoxStyle().with_gap(10));
    row.icon = new kit::IconView;
    row.label = new kit::TextLine;
    left->add(row.icon);
    left->add(row.label, 1);
    row.button->add(left, 1);
    // Sections marked -1 get no badge, and `sync` tests the pointer to tell them apart.
    if (kNavCountIndex[i] >= 0) {
        row.badge = new kit::Chip;
        // The badge is for display only: it stays out of the keyboard focus chain, and mouse
        // presses on it reach the row button underneath, so the whole row selects the tab.
        row.badge->setFocusPolicy(Qt::NoFocus);
        row.badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        row.button->add(row.badge);
    }
    row.button->on_press([env = env_, tab] {
        // The inner lambda borrows `tab` and `env` from the outer one, so it must run before the
        // handler returns. The tab is selected first and the scroll area is then sent to its top;
        // pressing the current tab again scrolls up too.
        env.with_app([&](app::LarkhomeApp& a) {
            a.select_nav_tab(tab);
            env.host->scroll_main_to_top();
        });
    });
    return row.button;
}

QWidget* Sidebar::build_relay_card() {
    auto* card = new kit::Box(kit::Axis::Column);
    auto cs = kit::BoxStyle()
                  .with_padding(kit::Edges::all(12))
                  .with_gap(8)
                  .with_radius(12)
                  .with_background(c::kWindow);
    cs.border_all(1, c::kBorder);
    card->set_style(cs);

    auto* indicator = new kit::Box(kit::Axis::Row);
    indicator->set_style(kit::BoxStyle().with_gap(8));
    auto* left = new kit::Box(kit::Axis::Row);
    left->set_style(kit::BoxStyle().with_gap(6));
    // The box has no content, so it needs a fixed size; `sync` gives it the status colour and a
    // radius far above half its 8-pixel side, which makes it round.
    dot_ = new kit::Box(kit::Axis::Row);
    dot_->setFixedSize(8, 8);
    status_ = new kit::TextLine;
    status_->set_font_spec(12, 600);
    left->add(dot_);
    left->add(status_, 1);
    latency_ = new kit::TextLine;
    latency_->set_font_spec(12);
    latency_->set_color(c::kOnline);
    // The latency keeps its full width, so a long status text beside it, which has the stretch,
    // has to give way. The account hint below is set up the same way.
    latency_->set_shrinkable(false);
    indicator->add(left, 1);
    indicator->add(latency_);
    card->add(indicator);

    account_ = new kit::Pressable(kit::Axis::Row);
    account_->setObjectName(QStringLiteral("sidebar-account-btn"));
    auto as = kit::BoxStyle()
                  .with_padding(kit::Edges::xy(10, 7))
                  .with_gap(6)
                  .with_radius(8)
                  .with_background(c::kSurface);
    as.border_all(1, c::kBorder);
    account_->set_style(as);
    auto* account_left = new kit::Box(kit::Axis::Row);
    account_left->set_style(kit::BoxStyle().with_gap(6));
    account_icon_ = new kit::IconView;
    account_name_ = new kit::TextLine;
    account_name_->set_font_spec(12, 500);
    account_left->add(account_icon_);
    account_left->add(account_name_, 1);
    account_hint_ = new kit::TextLine;
    account_hint_->set_font_spec(12);
    account_hint_->set_color(c::kMuted);
    account_hint_->set_shrinkable(false);
    account_->add(account_left, 1);
    account_->add(account_hint_);
    // The same action runs whether or not someone is signed in; only the texts and colours set in
    // `sync` differ.
    account_->on_press([env = env_] { env.with_app([](app::LarkhomeApp& a) { a.open_sign_in(); }); });
    card->add(account_);
    return card;
}

// Styles are built anew on each call from the selected tab and the connection state, so no earlier
// highlight has to be undone.
void Sidebar::sync(const ViewContext& ctx) {
    const bool zh = ctx.frame.is_zh;
    const app::LarkhomeApp& a = ctx.app;
    subtitle_->set_text(texts::kBrandSubtitle.pick(zh));

    for (NavTab tab : app::kNavTabs) {
        const auto i = static_cast<std::size_t>(tab);
        NavRow& row = rows_[i];
        const bool active = a.nav_tab() == tab;
        auto s = kit::BoxStyle()
                     .with_padding(kit::Edges::xy(10, 8))
                     .with_radius(8)
                     .with_background(active ? c::kAccentSoft : c::kSurface);
        // Only inactive rows react to hovering; the selected one keeps its accent background under
        // the pointer.
        if (!active) s.hover_background = c::kNeutral;
        row.button->set_style(s);
        row.icon->set_icon(icon_asset(kNavIcons[i]), 16, active ? c::kAccent : c::kSecondary);
        row.label->set_text(texts::kNavLabels[i].pick(zh));
        row.label->set_font_spec(14, active ? 600 : 500);
        row.label->set_color(active ? c::kAccent : c::kText);
        // This test also protects the index below: a section without a badge has -1 in
        // `kNavCountIndex`, which would turn into a huge number when cast to `std::size_t`.
        if (row.badge) {
            row.badge->set_style(kit::BoxStyle()
                                     .with_padding(kit::Edges::xy(7, 1))
                                     .with_radius(99)
                                     .with_background(active ? c::kAccent : c::kNeutral));
            row.badge->set_label(QString::number(a.nav_counts()[static_cast<std::size_t>(kNavCountIndex[i])]),
                                 12, 400, active ? c::kSurface : c::kSecondary);
        }
    }

    const tunnel::TunnelStats& stats = ctx.frame.stats;
    dot_->set_style(kit::BoxStyle().with_radius(99).with_background(status_dot_color(stats.status)));
    status_->set_text(QString::fromStdString(app::I18n{zh}.translate_tunnel_status(stats)));
    // Needs both a connection and at least 1 ms: connected with 42 shows "42ms", while connected
    // with 0, or 42 without a connection, hides the label.
    const bool show_latency = stats.connected && stats.latency_ms >= 1;
    if (show_latency) latency_->set_text(QStringLiteral("%1ms").arg(stats.latency_ms));
    // The two values are equal exactly when the label is in the wrong state, such as hidden while
    // it should show, so `setVisible` runs only on a change.
    if (latency_->isHidden() == show_latency) latency_->setVisible(show_latency);

    // The token alone decides this. A user name or nickname still present in the config does not
    // count as signed in, and the sign-in text is shown instead.
    const bool signed_in = !a.app_config().token.empty();
    // The nickname wins if it is set; with an empty nickname and the user name "user1" the card
    // shows "user1".
    const std::string& name =
        a.app_config().nickname.empty() ? a.app_config().username : a.app_config().nickname;
    account_icon_->set_icon(icon_asset(IconName::User), 14, signed_in ? c::kSecondary : c::kAccent);
    account_name_->set_text(signed_in ? QString::fromStdString(name) : texts::kSignInToSync.pick(zh));
    account_name_->set_color(signed_in ? c::kText : c::kAccent);
    account_hint_->set_text((signed_in ? texts::kAccountSwitch : texts::kAccountSignIn).pick(zh));
}

}  // namespace larkhome::ui
