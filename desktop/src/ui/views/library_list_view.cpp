/*
 * Shows the filtered library in a virtual list whose row widgets are bound to items on demand.
 * sync() copies what the rows need into fields, and the bind callback reads those fields, so they
 * must be up to date before the list is told to refresh.
 */
#include "ui/views/library_list_view.h"

#include "ui/kit/virtual_list.h"
#include "ui/views/library_rows.h"

#include <QVBoxLayout>

namespace larkhome::ui::views {

namespace {
constexpr int kListBottomPadding = 12;
}  // namespace

LibraryListView::LibraryListView(std::weak_ptr<app::LarkhomeApp> app, QWidget* parent)
    : ContentView(parent), app_(std::move(app)) {
    setObjectName(QStringLiteral("resource-list"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    list_ = new kit::VirtualList;
    list_->setObjectName(QStringLiteral("resource-uniform-list"));
    list_->set_row_height(LibraryRow::kHeight);
    list_->set_bottom_padding(kListBottomPadding);
    list_->set_bar_gap(kit::kScrollBarGap);
    // The callback reads the fields at the time of each bind, so it sees the latest sync without
    // being set again.
    list_->set_rows([this](QWidget* parent) { return new LibraryRow(app_, parent); },
                    [this](QWidget* row, std::size_t i) {
                        static_cast<LibraryRow*>(row)->bind(
                            RowBinding{(*rows_)[i], audio_, images_, current_id_, playing_, is_zh_});
                    });
    layout->addWidget(list_);
}

void LibraryListView::sync(const ViewContext& ctx) {
    // One shared empty list, so that successive frames without a filtered list compare equal and
    // cause no refresh.
    static const auto empty = std::make_shared<const app::ResourceView>();
    const app::LarkhomeApp& app = ctx.app;
    const SharedItems rows = ctx.frame.filtered ? ctx.frame.filtered : empty;
    const std::optional<std::string> current = current_track_id(ctx.frame.snapshot);
    const bool playing = ctx.frame.snapshot.is_playing;
    const bool list_changed = !synced_ || rows != rows_;
    const bool look_changed = current != current_id_ || playing != playing_ || ctx.frame.is_zh != is_zh_;
    rows_ = rows;
    audio_ = app.audio_cache() ? app.audio_cache() : empty;
    images_ = app.image_cache() ? app.image_cache() : empty;
    current_id_ = current;
    playing_ = playing;
    is_zh_ = ctx.frame.is_zh;
    synced_ = true;
    // A new list sets the count; a change of track, play state or language only rebinds the
    // visible rows.
    if (list_changed)
        list_->set_count(rows_->size());
    else if (look_changed)
        list_->rebind_visible();
}

void LibraryListView::scroll_to_top() { list_->scroll_to(0, kit::ScrollAlign::Top); }

}  // namespace larkhome::ui::views
