/*
 * Shows the resource list and, while a collection is open on the playlists tab, a header above it.
 * The constructor builds the widgets once; sync() then compares the app's state with the values of
 * the last sync and updates the list where they differ. Those saved values are also what the row
 * binds read whenever the list asks for a row, so they must be current before the list is told to
 * refresh. The header's buttons act on the app through a weak pointer and do nothing once it is
 * gone.
 */
#include "ui/views/library_view.h"

#include "app/larkhome_app.h"
#include "ui/kit/icon.h"
#include "ui/kit/pressable.h"
#include "ui/kit/text_line.h"
#include "ui/kit/virtual_list.h"
#include "ui/theme.h"
#include "ui/views/bilingual.h"
#include "ui/views/library_rows.h"

#include <QVBoxLayout>

namespace larkhome::ui::views {

using kit::Axis;
using kit::BoxStyle;
using kit::Edges;
namespace color = theme::color;

namespace {
constexpr int kListBottomPadding = 12;
constexpr int kHeaderGap = 12;

kit::TextLine* label(int px, int weight, std::uint32_t rgb) {
    auto* t = new kit::TextLine;
    t->set_font_spec(px, weight);
    t->set_color(rgb);
    t->set_shrinkable(false);
    return t;
}

kit::IconView* icon(const char* path, int size, std::uint32_t rgb) {
    auto* i = new kit::IconView;
    i->set_icon(QString::fromLatin1(path), size, rgb);
    return i;
}
}  // namespace

LibraryView::LibraryView(std::weak_ptr<app::LarkhomeApp> app, QWidget* parent)
    : QWidget(parent), app_(std::move(app)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kHeaderGap);

    header_ = new kit::Box(Axis::Row);
    BoxStyle header;
    header.padding = Edges::all(14);
    header.radius = 12;
    header.background = color::kSurface;
    header.border_all(1, color::kBorder);
    header_->set_style(header);
    // The header keeps its own height, so the spare height of the view goes to the list.
    header_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto* left = new kit::Box(Axis::Row);
    BoxStyle left_style;
    left_style.gap = 12;
    left->set_style(left_style);
    back_ = new kit::Pressable(Axis::Row);
    back_->setObjectName(QStringLiteral("btn-back-playlists"));
    BoxStyle back;
    back.padding = Edges::xy(10, 6);
    back.radius = 8;
    back.gap = 5;
    back.background = color::kNeutral;
    back_->set_style(back);
    back_->add(icon("lucide/arrow-left.svg", 14, color::kText));
    back_label_ = label(12, 600, color::kText);
    back_->add(back_label_);
    back_->set_propagates(true);
    back_->on_press([this] { press_back(); });
    left->add(back_);
    title_ = label(16, 700, color::kText);
    title_->set_shrinkable(true);  // a long folder name must not widen the window
    left->add(title_, 1);
    header_->add(left, 1);

    play_all_ = new kit::Pressable(Axis::Row);
    play_all_->setObjectName(QStringLiteral("btn-play-playlist-all"));
    BoxStyle pill;
    pill.padding = Edges::xy(14, 7);
    pill.radius = 99;
    pill.gap = 5;
    pill.background = color::kAccent;
    play_all_->set_style(pill);
    play_all_->add(icon("lucide/play.svg", 14, color::kSurface));
    play_all_label_ = label(12, 600, color::kSurface);
    play_all_->add(play_all_label_);
    play_all_->set_propagates(true);
    play_all_->on_press([this] { press_play_all(); });
    header_->add(play_all_);
    layout->addWidget(header_);

    list_ = new kit::VirtualList;
    list_->setObjectName(QStringLiteral("resource-uniform-list"));
    list_->set_row_height(LibraryRow::kHeight);
    list_->set_bottom_padding(kListBottomPadding);
    // The first function makes a pooled row, the second fills it for index i. The second reads the
    // members at the time of the call, so rows bound later by scrolling get the values of the
    // latest sync. The cast holds because the first function makes nothing but LibraryRow. The
    // item is copied into the binding, so a row still owns its item after the list is replaced.
    list_->set_rows([this](QWidget* parent) { return new LibraryRow(app_, parent); },
                    [this](QWidget* row, std::size_t i) {
                        static_cast<LibraryRow*>(row)->bind(RowBinding{
                            (*rows_)[i], audio_, images_, current_id_, playing_, is_zh_});
                    });
    layout->addWidget(list_, 1);
    // Starts hidden, until a sync finds an open collection.
    header_->hide();
}

// Asks whether the header would show if this view did, so the answer does not depend on the view
// being on screen.
bool LibraryView::header_shown() const { return header_->isVisibleTo(this); }

void LibraryView::sync(const app::LarkhomeApp& app, const audio::AudioSnapshot& snapshot) {
    const bool is_zh = app.i18n().zh;
    // A selected collection alone is not enough: on another tab the header stays hidden although
    // the selection is kept. This test also guards the dereference of the selection below.
    const bool header = app.nav_tab == app::NavTab::Playlists && app.selected_collection;
    if (header) {
        title_->set_text(qstr(*app.selected_collection));
        back_label_->set_text(pick(is_zh, "返回歌单", "Back to Collections"));
        play_all_label_->set_text(pick(is_zh, "播放全部音频", "Play All Audio"));
        const bool any_audio = app.audio_cache && !app.audio_cache->empty();
        // Visibility is set only on a change, which spares the layout work on frames where nothing
        // moved.
        if (play_all_->isVisibleTo(this) != any_audio) play_all_->setVisible(any_audio);
    }
    if (header_->isVisibleTo(this) != header) header_->setVisible(header);

    // Static, so each sync without a cache gets the same pointer and the comparison below sees no
    // change.
    static const auto empty = std::make_shared<const std::vector<ResourceItem>>();
    const SharedItems rows = app.filtered_cache ? app.filtered_cache : empty;
    const std::optional<std::string> current = current_track_id(snapshot);
    // Compares pointers, not entries: a new list object counts as a change even when its contents
    // are equal.
    const bool list_changed = !synced_ || rows != rows_;
    const bool look_changed =
        current != current_id_ || snapshot.is_playing != playing_ || is_zh != is_zh_;
    // Saved before the calls on the list below, because the row binds read these members. In the
    // other order rows could be filled from the previous frame.
    rows_ = rows;
    audio_ = app.audio_cache ? app.audio_cache : empty;
    images_ = app.image_cache ? app.image_cache : empty;
    current_id_ = current;
    playing_ = snapshot.is_playing;
    is_zh_ = is_zh;
    synced_ = true;
    // A changed list takes the first branch even if the look changed too. Pausing the current
    // track changes only the playing flag, so it rebinds the rows in view and leaves the count
    // alone.
    if (list_changed)
        list_->set_count(rows_->size());
    else if (look_changed)
        list_->rebind_visible();
    const bool any = !rows_->empty();
    if (list_->isVisibleTo(this) != any) list_->setVisible(any);
}

void LibraryView::scroll_to_top() { list_->scroll_to(0, kit::ScrollAlign::Top); }

// Closes the collection in the app's state and then asks for a redraw; the header itself is not
// touched here but goes away at the next sync.
void LibraryView::press_back() {
    auto app = app_.lock();
    if (!app) return;
    app->selected_collection.reset();
    app->list_dirty = true;
    scroll_to_top();
    app->host().request_redraw();
}

// Plays the audio list saved by the last sync from its first entry, the same list the row binds
// hand to audio rows.
void LibraryView::press_play_all() {
    auto app = app_.lock();
    if (!app) return;
    app->audio_engine().play_queue(audio_ ? *audio_ : std::vector<ResourceItem>{}, 0);
    const bool zh = app->i18n().zh;
    app->show_toast(zh ? "开始顺序播放该歌单全部音频" : "Playing collection");
}

}  // namespace larkhome::ui::views
