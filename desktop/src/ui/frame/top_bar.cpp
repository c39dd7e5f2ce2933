/*
 * Creates the bar's widgets once and afterwards refreshes them in place: sync rewrites the title,
 * the count and the labels from the app and the frame, while presses go back to the app through
 * env_.with_app. Sharing out the width is a separate step, fit_to_width, run at the end of a sync,
 * after a resize and on a layout request. It leaves its decisions in count_fits_ and
 * add_label_fits_, which the two show_ helpers turn into visibility, so a text update between two
 * fits keeps the last decision.
 */
#include "ui/frame/top_bar.h"

#include "ui/frame/lang_switcher.h"
#include "ui/icons.h"
#include "ui/kit/chip.h"
#include "ui/kit/icon.h"
#include "ui/kit/text_line.h"
#include "ui/qt_host.h"
#include "ui/text_input_widget.h"
#include "ui/theme.h"
#include "ui/view_texts.h"
#include "ui/views/collections_grouping.h"

#include <QEvent>
#include <QHBoxLayout>

#include <algorithm>

namespace larkhome::ui {

namespace c = theme::color;
using app::IconName;
using app::NavTab;

namespace {
// Also part of the sum in fit_to_width, so the drawn icon and the space reckoned for it stay
// equal.
constexpr int kSearchIconSize = 14;
}  // namespace

// A collection matters on Playlists alone; one still selected while another tab is open leaves
// that tab's title as it is. Titles are looked up by the enum's value, so kSectionTitles must keep
// the order of NavTab.
QString section_title(NavTab tab, const std::optional<std::string>& collection, bool zh) {
    if (tab == NavTab::Playlists && collection)
        return texts::fill(texts::kCollectionTitle.pick(zh), QString::fromStdString(*collection));
    return texts::kSectionTitles[static_cast<std::size_t>(tab)].pick(zh);
}

// Only English has a singular: there 1 gives kOneItem, while 0 and 5 take the counted form, as
// every number does in Chinese.
QString count_text(std::size_t n, bool zh) {
    if (!zh && n == 1) return QString::fromLatin1(texts::kOneItem);
    return texts::fill(texts::kCountItems.pick(zh), QString::number(n));
}

// frame.filtered must be set except on the collections grid, which counts from all resources and
// the search query instead.
std::size_t shown_count(const app::LarkhomeApp& a, const app::Frame& frame) {
    // The collections grid lists collections, not the entries of a list.
    if (a.nav_tab() == NavTab::Playlists && !a.selected_collection())
        return views::count_collections(a.all_resources().items(), a.search_query());
    return frame.filtered->size();
}

TopBar::TopBar(ViewEnv env, app::TextInputModel& search, QWidget* parent)
    : View(parent), env_(std::move(env)) {
    setObjectName(QStringLiteral("top-bar"));
    setFixedHeight(kHeight);
    auto* outer = kit::flat_layout(this, kit::Axis::Row);
    auto* bar = new kit::Box(kit::Axis::Row);
    // The side padding of 18 and the gap of 10 are written again as numbers in fit_to_width;
    // change them together.
    auto bs =
        kit::BoxStyle().with_padding(kit::Edges{18, 0, 18, 0}).with_gap(10).with_background(c::kSurface);
    // Box adds border widths to its padding, so this line leaves 59 of the 60 pixels to the
    // children.
    bs.bottom = kit::Border{1, c::kBorder};
    bar->set_style(bs);
    outer->addWidget(bar);

    auto* left = left_ = new kit::Box(kit::Axis::Row);
    left->set_style(kit::BoxStyle().with_gap(10));
    title_ = new kit::TextLine;
    title_->setObjectName(QStringLiteral("topbar-title"));
    title_->set_font_spec(16, 700);
    count_ = new kit::Chip("topbar-count");
    // A Chip is pressable, but the count is only there to be read, so the mouse passes through it.
    count_->setAttribute(Qt::WA_TransparentForMouseEvents);
    count_->set_style(
        kit::BoxStyle().with_padding(kit::Edges::xy(8, 2)).with_radius(99).with_background(c::kNeutral));
    left->add(title_);
    left->add(count_);
    left->add_stretch();
    bar->add(left, 1);

    auto* right = right_ = new kit::Box(kit::Axis::Row);
    right->set_style(kit::BoxStyle().with_gap(8));
    // Held at its own width hint, so the left group, added with stretch 1, receives the width that
    // remains.
    right->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);

    auto* search_box = search_box_ = new kit::Box(kit::Axis::Row);
    search_box->set_style(kit::BoxStyle().with_gap(6));
    search_box->setFixedWidth(kSearchWidth);
    auto* search_icon = new kit::IconView;
    search_icon->set_icon(icon_asset(IconName::Search), kSearchIconSize, c::kMuted);
    // The env parameter has been moved from by now; read env_ instead.
    search_ = new TextInputWidget(search, env_.host->clipboard());
    search_->setObjectName(QStringLiteral("search-input"));
    search_box->add(search_icon);
    search_box->add(search_, 1);
    right->add(search_box);

    auto* sort_box = sort_box_ = new kit::Box(kit::Axis::Row);
    sort_box->set_style(
        kit::BoxStyle().with_padding(kit::Edges::all(2)).with_radius(8).with_background(c::kNeutral));
    for (app::SortMode mode : app::kSortModes) {
        const QByteArray id = QByteArray("sort-") + app::sort_mode_name(mode);
        auto* pill = new kit::Chip(id.constData());
        pill->on_press(
            [env = env_, mode] { env.with_app([mode](app::LarkhomeApp& a) { a.set_sort_mode(mode); }); });
        // sync finds a pill by its mode's number, so the modes must stay within the three slots of
        // sort_.
        sort_[static_cast<std::size_t>(mode)] = pill;
        sort_box->add(pill);
    }
    right->add(sort_box);

    add_folder_ = new kit::Chip("btn-add-folder");
    auto af = kit::BoxStyle()
                  .with_padding(kit::Edges::xy(11, 7))
                  .with_gap(5)
                  .with_radius(8)
                  .with_background(c::kAccentSoft);
    af.border_all(1, c::kBorder);
    add_folder_->set_style(af);
    add_folder_->set_icon(icon_asset(IconName::FolderPlus), 14, c::kAccent);
    add_folder_->on_press([env = env_] { env.with_app([](app::LarkhomeApp& a) { a.add_shared_folder(); }); });
    right->add(add_folder_);

    rescan_ = new kit::Chip("btn-rescan");
    rescan_->set_style(kit::BoxStyle()
                           .with_padding(kit::Edges::xy(11, 7))
                           .with_gap(5)
                           .with_radius(8)
                           .with_background(c::kAccent));
    rescan_->set_icon(icon_asset(IconName::RefreshCw), 14, c::kSurface);
    rescan_->on_press([env = env_] { env.with_app([](app::LarkhomeApp& a) { a.trigger_rescan(); }); });
    right->add(rescan_);

    lang_ = new LangSwitcher(env_, "top");
    right->add(lang_);
    bar->add(right);
}

void TopBar::sync(const ViewContext& ctx) {
    const bool zh = ctx.frame.is_zh;
    const app::LarkhomeApp& a = ctx.app;
    title_->set_text(section_title(a.nav_tab(), a.selected_collection(), zh));
    // Without a count the pill keeps its old label, which does no harm because show_count hides
    // it.
    counted_ = a.nav_tab() != NavTab::Folders && a.nav_tab() != NavTab::Status;
    if (counted_) count_->set_label(count_text(shown_count(a, ctx.frame), zh), 12, 400, c::kSecondary);
    show_count();

    search_->sync();
    for (app::SortMode mode : app::kSortModes) {
        const bool active = a.sort_mode() == mode;
        kit::Chip* pill = sort_[static_cast<std::size_t>(mode)];
        pill->set_style(kit::BoxStyle()
                            .with_padding(kit::Edges::xy(8, 4))
                            .with_radius(6)
                            .with_background(active ? c::kSurface : c::kNeutral));
        pill->set_label(texts::kSortLabels[static_cast<std::size_t>(mode)].pick(zh), 12, active ? 600 : 400,
                        active ? c::kAccent : c::kSecondary);
    }
    add_folder_->set_label(texts::kAddFolder.pick(zh), 12, 600, c::kAccent);
    if (add_folder_->toolTip() != texts::kAddFolder.pick(zh))
        add_folder_->setToolTip(texts::kAddFolder.pick(zh));
    // set_label shows any label that is not empty, even one hidden for lack of room, so the last
    // decision is applied again here.
    show_add_folder_label();
    rescan_->set_label((a.is_scanning() ? texts::kScanning : texts::kRescan).pick(zh), 12, 600, c::kSurface);
    lang_->sync(ctx);
    fit_to_width();  // the title and the labels may have new widths
}

void TopBar::resizeEvent(QResizeEvent* event) {
    View::resizeEvent(event);
    fit_to_width();
}

bool TopBar::event(QEvent* event) {
    // A new search width can cause another layout request. That ends by itself: the next fit finds
    // the same width and changes nothing.
    const bool handled = View::event(event);
    // New label widths (a language switch) reach this bar's layout only through posted
    // layout requests, one level at a time; this is the one that arrives when all are fresh.
    if (event->type() == QEvent::LayoutRequest) fit_to_width();
    return handled;
}

void TopBar::show_count() {
    const bool shown = counted_ && count_fits_;
    // Equal values mean the state is wrong, since one says hidden and the other shown. isVisible()
    // would not do here, as it is also false while a parent is not shown.
    if (count_->isHidden() == shown) count_->setVisible(shown);
}

void TopBar::show_add_folder_label() {
    kit::TextLine* label = add_folder_->label();
    if (label->isHidden() == add_label_fits_) label->setVisible(add_label_fits_);
}

void TopBar::fit_to_width() {
    const int padding = 18 + 18, gap = 10;
    // Summed from the parts' own hints (a container's hint may still be the one from before a
    // label was shown or hidden): the right group with every label shown, less the search box.
    const int add_label_width = add_folder_->label()->sizeHint().width() + add_folder_->style().gap;
    const QMargins m = add_folder_->box_layout()->contentsMargins();
    // The margins hold padding and border, 11 + 1 on each side; the four gaps lie between the
    // group's five parts, the search box included.
    int right_fixed = m.left() + add_folder_->icon()->minimumWidth() + add_label_width + m.right() +
                      4 * right_->style().gap;
    for (QWidget* part :
         {static_cast<QWidget*>(sort_box_), static_cast<QWidget*>(rescan_), static_cast<QWidget*>(lang_)})
        right_fixed += part->sizeHint().width();
    int room = width() - padding - gap - right_fixed;  // title, pill and search box
    const int title = title_->sizeHint().width();
    const int pill = counted_ ? count_->sizeHint().width() + gap : 0;
    // Both tests keep the minimum of 72 for the search box. With a title of 120 and a pill of 70,
    // a room of 400 leaves 328 and everything fits; 250 leaves 178, so the pill goes; 180 leaves
    // 108, so the add-folder label goes too.
    count_fits_ = room - kMinSearchWidth >= title + pill;
    add_label_fits_ = room - kMinSearchWidth >= title;
    // The width freed by the label goes to the search box; the pill stays hidden, as its test is
    // already done.
    if (!add_label_fits_) room += add_label_width;
    const int taken = title + (count_fits_ ? pill : 0);
    // The hint is read whole where there is room for it.
    const int full =
        std::max(kSearchWidth, kSearchIconSize + search_box_->style().gap + search_->width_for_placeholder());
    // full is at least 195, so the bounds are in order. With a room of 250 and a title of 120 the
    // box gets 130; once even 72 is too much, the left group is squeezed and the title with it.
    const int search = std::clamp(room - taken, kMinSearchWidth, full);
    if (search != search_box_->width()) search_box_->setFixedWidth(search);
    show_count();
    show_add_folder_label();
}

}  // namespace larkhome::ui
