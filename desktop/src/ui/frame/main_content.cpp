/*
 * Decides which section fills the content area and shows it in one of two panes. `choose_content`
 * maps tab and collection state to a pane and a view; `sync` then sets visibility, swaps in the
 * empty state if needed and updates what is on show. All section views exist from the start and
 * are only hidden, while the single empty state moves between the panes.
 */
#include "ui/frame/main_content.h"

#include "ui/frame/empty_state.h"
#include "ui/kit/box.h"
#include "ui/kit/scroll_pane.h"
#include "ui/qt_host.h"

#include <QVBoxLayout>

namespace larkhome::ui {

using app::NavTab;

bool ContentView::has_content(const ViewContext& ctx) const { return !ctx.frame.filtered->empty(); }

// `collection_open` matters for Playlists alone: open gives the list pane with header and resource
// list, closed gives the collections grid in the scroll area.
ContentChoice choose_content(NavTab tab, bool collection_open) {
    switch (tab) {
        case NavTab::All:
        case NavTab::Audio:
        case NavTab::Video:
        case NavTab::Files: return {true, false, SectionView::ResourceList, true};
        case NavTab::Playlists:
            if (collection_open) return {true, true, SectionView::ResourceList, true};
            return {false, false, SectionView::CollectionsGrid, true};
        case NavTab::Images: return {false, false, SectionView::PhotosGrid, true};
        case NavTab::Folders: return {false, false, SectionView::Folders, false};
        case NavTab::Status: return {false, false, SectionView::Status, false};
    }
    return {};
}

// The order in `views_` must match the enumerators of SectionView, because `view` uses them as
// indices: ResourceList is 0 and Status is 4.
MainContent::MainContent(ViewEnv env, View* collection_header, ContentView* resource_list,
                         ContentView* collections_grid, ContentView* photos_grid, ContentView* folders,
                         ContentView* status, QWidget* parent)
    : View(parent),
      header_(collection_header),
      views_{resource_list, collections_grid, photos_grid, folders, status} {
    setObjectName(QStringLiteral("main-content"));
    setMinimumSize(0, 0);
    auto* outer = kit::flat_layout(this, kit::Axis::Column);

    list_pane_ = new QWidget;
    list_pane_->setObjectName(QStringLiteral("main-resource-list-pane"));
    auto* lp = new QVBoxLayout(list_pane_);
    // 20 above and on the left; on the right the list's scroll bar sits at the edge and the
    // header (like the empty state) ends where the list's cards end.
    lp->setContentsMargins(20, 20, 0, 0);
    header_->setContentsMargins(0, 0, kit::kContentRightInset, 0);
    lp->setSpacing(0);
    lp->addWidget(header_);
    lp->addWidget(resource_list, 1);

    scroll_ = new kit::ScrollPane;
    scroll_->setObjectName(QStringLiteral("main-scroll-area"));
    scroll_content_ = new QWidget;
    auto* sc = new QVBoxLayout(scroll_content_);
    sc->setContentsMargins(20, 20, kit::kScrollBarGap, 20);
    sc->setSpacing(0);
    // Starts at 1 because entry 0, the resource list, already sits in the list pane.
    for (std::size_t i = 1; i < views_.size(); ++i) sc->addWidget(views_[i]);
    scroll_->set_content(scroll_content_);

    empty_ = new EmptyState(env);
    sc->addWidget(empty_);
    sc->addStretch();
    for (QWidget* w : {static_cast<QWidget*>(header_), static_cast<QWidget*>(empty_)}) w->hide();
    for (ContentView* v : views_) v->hide();

    outer->addWidget(list_pane_, 1);
    outer->addWidget(scroll_, 1);
    // The host keeps a plain pointer to the pane, so it may use this callback only while the pane
    // exists.
    env.host->set_main_scroller([pane = scroll_] { pane->scroll_to_top(); });
}

void MainContent::place_empty(bool in_list_pane) {
    QWidget* target = in_list_pane ? list_pane_ : scroll_content_;
    if (empty_->parentWidget() == target) return;
    // In the list pane nothing keeps the scroll bar's column free for it.
    empty_->setContentsMargins(0, 0, in_list_pane ? kit::kContentRightInset : 0, 0);
    // The cast relies on both panes having been given a QVBoxLayout. With the empty state away,
    // the scroll layout holds four views and the stretch, so `count() - 1` is 4, just before the
    // stretch.
    auto* layout = static_cast<QVBoxLayout*>(target->layout());
    // Below the header in the list pane; before the trailing stretch in the scroll area.
    layout->insertWidget(in_list_pane ? 1 : layout->count() - 1, empty_);
}

// `isHidden` reads the widget's own flag. `isVisible` would also be false under a hidden parent
// and cause needless calls.
static void set_shown(QWidget* w, bool shown) {
    if (w->isHidden() == shown) w->setVisible(shown);
}

void MainContent::sync(const ViewContext& ctx) {
    const ContentChoice choice = choose_content(ctx.app.nav_tab(), ctx.app.selected_collection().has_value());
    ContentView* chosen = view(choice.view);
    // Asked before the chosen view is synced, so `has_content` must answer from `ctx` and not from
    // what an earlier `sync` left behind.
    const bool empty = choice.uses_emptiness && !chosen->has_content(ctx);

    set_shown(list_pane_, choice.list_pane);
    set_shown(scroll_, !choice.list_pane);
    set_shown(header_, choice.collection_header);
    for (ContentView* v : views_) set_shown(v, v == chosen && !empty);
    // Moves first and shows second, because Qt can hide a widget when its parent changes. The
    // header is independent of this: an empty open collection keeps it above the empty state.
    if (empty) place_empty(choice.list_pane);
    set_shown(empty_, empty);

    // Only the chosen view is brought up to date.
    if (choice.collection_header) header_->sync(ctx);
    if (empty)
        empty_->sync(ctx);
    else
        chosen->sync(ctx);
}

}  // namespace larkhome::ui
