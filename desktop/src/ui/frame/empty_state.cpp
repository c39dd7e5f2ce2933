/*
 * Shows a centred icon, title, hint and add-folder button for a content area with nothing to list.
 * The constructor fixes layout, colours and the press handler; `sync` only sets the three texts,
 * so it has to run before the panel first shows any words. The button hands its press to the app
 * and keeps no state here.
 */
#include "ui/frame/empty_state.h"

#include "ui/icons.h"
#include "ui/kit/chip.h"
#include "ui/kit/icon.h"
#include "ui/kit/text_line.h"
#include "ui/theme.h"
#include "ui/view_texts.h"

#include <QVBoxLayout>

namespace larkhome::ui {

namespace c = theme::color;

EmptyState::EmptyState(const ViewEnv& env, QWidget* parent) : View(parent) {
    setObjectName(QStringLiteral("empty-state"));
    auto* outer = kit::flat_layout(this, kit::Axis::Column);
    auto* panel = new kit::Box(kit::Axis::Column);
    panel->set_style(kit::BoxStyle().with_padding(kit::Edges{0, 72, 0, 72}).with_gap(10));
    outer->addWidget(panel);
    // Takes up the spare height, so the panel stays at the top and is not stretched.
    outer->addStretch();

    auto* icon = new kit::IconView;
    icon->set_icon(icon_asset(app::IconName::FolderOpen), 36, c::kMuted);
    title_ = new kit::TextLine;
    title_->setObjectName(QStringLiteral("empty-title"));
    title_->set_font_spec(16, 700);
    title_->setAlignment(Qt::AlignHCenter);
    body_ = new kit::TextLine;
    body_->set_font_spec(12);
    body_->set_color(c::kSecondary);
    body_->setAlignment(Qt::AlignHCenter);
    button_ = new kit::Chip("empty-add-folder");
    button_->set_style(kit::BoxStyle()
                           .with_padding(kit::Edges::xy(14, 8))
                           .with_gap(5)
                           .with_radius(99)
                           .with_background(c::kAccent));
    button_->set_icon(icon_asset(app::IconName::FolderPlus), 14, c::kSurface);
    button_->on_press([env] { env.with_app([](app::LarkhomeApp& a) { a.add_shared_folder(); }); });
    // The panel's gap of 10 applies between all its rows; the wrapper's top margin of 6 widens
    // just the last one, which puts the button 16 below the hint.
    auto* button_row = new QWidget;  // 6 above the pill
    auto* br = new QVBoxLayout(button_row);
    br->setContentsMargins(0, 6, 0, 0);
    br->addWidget(button_, 0, Qt::AlignHCenter);

    panel->add(icon, 0, Qt::AlignHCenter);
    panel->add(title_);
    panel->add(body_);
    panel->add(button_row);
}

void EmptyState::sync(const ViewContext& ctx) {
    // Its own language rule on the raw setting, as the switcher does.
    const bool zh = app::is_zh_setting(ctx.app.app_config().language);
    title_->set_text(texts::kEmptyTitle.pick(zh));
    body_->set_text(texts::kEmptyBody.pick(zh));
    button_->set_label(texts::kAddFolder.pick(zh), 12, 600, c::kSurface);
}

}  // namespace larkhome::ui
