/*
 * Offers two chips that set the app's language and mark the current one. A press changes only the
 * app setting; the highlight follows when `sync` reads that setting back, so the chips hold no
 * state of their own.
 */
#include "ui/frame/lang_switcher.h"

#include "ui/kit/chip.h"
#include "ui/theme.h"

#include <QHBoxLayout>

namespace larkhome::ui {

namespace c = theme::color;

LangSwitcher::LangSwitcher(const ViewEnv& env, const char* prefix, QWidget* parent) : View(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* outer = kit::flat_layout(this, kit::Axis::Row);
    auto* box = new kit::Box(kit::Axis::Row);
    auto s = kit::BoxStyle().with_padding(kit::Edges::all(2)).with_radius(8).with_background(c::kNeutral);
    s.border_all(1, c::kBorder);
    box->set_style(s);
    outer->addWidget(box);
    // The prefix keeps the object names of several switchers apart: "auth" gives "auth-lang-en"
    // and "auth-lang-zh". The arrays are named locals so that the pointers passed to the chips
    // stay valid during construction.
    const QByteArray en_id = QByteArray(prefix) + "-lang-en";
    const QByteArray zh_id = QByteArray(prefix) + "-lang-zh";
    en_ = new kit::Chip(en_id.constData());
    zh_ = new kit::Chip(zh_id.constData());
    for (auto [chip, zh] : {std::pair{en_, false}, std::pair{zh_, true}}) {
        // The press stops here: nothing behind the pill sees it.
        chip->on_press([env, zh = zh] { env.with_app([zh](app::LarkhomeApp& a) { a.set_language(zh); }); });
        box->add(chip);
    }
}

void LangSwitcher::sync(const ViewContext& ctx) {
    const bool zh = app::is_zh_setting(ctx.app.app_config().language);
    // One chip is active at a time: with `zh` true, `zh_` gets weight 700 in accent and `en_`
    // weight 500 in secondary.
    for (auto [chip, label, active] : {std::tuple{en_, "EN", !zh}, std::tuple{zh_, "中文", zh}}) {
        chip->set_style(kit::BoxStyle()
                            .with_padding(kit::Edges::xy(8, 3))
                            .with_radius(6)
                            .with_background(active ? c::kSurface : c::kNeutral));
        chip->set_label(QString::fromUtf8(label), 12, active ? 700 : 500,
                        active ? c::kAccent : c::kSecondary);
    }
}

}  // namespace larkhome::ui
