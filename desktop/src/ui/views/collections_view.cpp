/*
 * Shows the library's collections as a flowing grid of fixed-width cards. On each sync the library
 * is grouped afresh under the current search, and the cards are rebuilt only if the grouping or
 * the language differs from what they were built for. Card buttons carry their own copies of the
 * data they need and reach the window object through a weak pointer, so a press after it is gone
 * does nothing.
 */
#include "ui/views/collections_view.h"

#include "app/larkhome_app.h"
#include "ui/kit/flow_layout.h"
#include "ui/kit/icon.h"
#include "ui/kit/pressable.h"
#include "ui/kit/text_line.h"
#include "ui/theme.h"
#include "ui/views/library_parts.h"

namespace larkhome::ui::views {

namespace {
constexpr int kCardWidth = 280;
constexpr int kGridGap = 14;

// The counters are left out because they follow from the tracks. Order matters, both of the
// collections and of the tracks inside them.
bool same_grouping(const std::vector<PlaylistSummary>& a, const std::vector<PlaylistSummary>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].tracks != b[i].tracks) return false;
    return true;
}

kit::Box* row(int gap) {
    auto* b = new kit::Box(Axis::Row);
    BoxStyle s;
    s.gap = gap;
    b->set_style(s);
    return b;
}

kit::Pressable* card_button(const QString& id, app::IconName icon, std::uint32_t background, std::uint32_t fg,
                            const QString& label) {
    auto* b = new kit::Pressable(Axis::Row);
    b->setObjectName(id);
    BoxStyle s;
    s.padding = Edges::xy(0, 6);
    s.radius = 8;
    s.gap = 5;
    s.background = background;
    b->set_style(s);
    // This stretch and the one after the caption share the spare width, which centres the icon and
    // label.
    b->add_stretch();
    b->add(make_icon(icon, 13, fg));
    auto* caption = make_text(12, 600, fg, false);
    caption->set_text(label);
    b->add(caption);
    b->add_stretch();
    b->set_propagates(true);
    return b;
}
}  // namespace

CollectionsView::CollectionsView(std::weak_ptr<app::LarkhomeApp> app,
                                 std::function<void()> scroll_main_to_top, QWidget* parent)
    : ContentView(parent),
      app_(std::move(app)),
      scroll_main_to_top_(std::move(scroll_main_to_top)),
      flow_(new kit::FlowLayout(this, kGridGap, kGridGap)) {
    setObjectName(QStringLiteral("collections-grid"));
}

// Reads the same items and search text as sync(), so it is true exactly when sync() would have a
// card to show.
bool CollectionsView::has_content(const ViewContext& ctx) const {
    return any_collection(ctx.app.all_resources().items(), ctx.app.search_query());
}

void CollectionsView::sync(const ViewContext& ctx) {
    std::vector<PlaylistSummary> summaries =
        group_collections(ctx.app.all_resources().items(), ctx.app.search_query());
    const bool is_zh = ctx.frame.is_zh;
    // built_ marks the first pass: an empty library would otherwise match the initially empty
    // summaries_. The language is compared too, because the captions are fixed when a card is
    // made.
    if (built_ && is_zh == is_zh_ && same_grouping(summaries, summaries_)) return;
    summaries_ = std::move(summaries);
    is_zh_ = is_zh;
    built_ = true;
    flow_->clear();
    for (const PlaylistSummary& s : summaries_) flow_->addWidget(make_card(s, is_zh));
    // The number of cards may have changed, so the parent layout has to ask for the size again.
    updateGeometry();
}

QWidget* CollectionsView::make_card(const PlaylistSummary& summary, bool is_zh) {
    auto* card = new kit::Box(Axis::Column);
    BoxStyle style;
    style.padding = Edges::all(16);
    style.radius = 14;
    style.gap = 12;
    style.background = color::kSurface;
    style.border_all(1, color::kBorder);
    card->set_style(style);
    card->setFixedWidth(kCardWidth);

    auto* header = row(8);
    auto* title_group = row(8);
    title_group->add(make_icon(app::IconName::ListMusic, 16, color::kAccent));
    auto* title = make_text(14, 700, color::kText, true);
    title->set_text(qstr(summary.name));
    // The stretch gives the title the spare width, which pushes the count pill to the card's right
    // end.
    title_group->add(title, 1);
    header->add(title_group, 1);
    auto* pill = new kit::Box(Axis::Row);
    BoxStyle pill_style;
    pill_style.padding = Edges::xy(8, 2);
    pill_style.radius = 99;
    pill_style.background = color::kAccentSoft;
    pill->set_style(pill_style);
    auto* count = make_text(12, 400, color::kAccent, false);
    count->set_text(qstr(collection_count_text(is_zh, summary.tracks.size())));
    pill->add(count);
    header->add(pill);
    card->add(header);

    auto* stats = row(12);
    // All four counts are shown, zeros included. The last one holds every item that is not audio,
    // video or image.
    const std::pair<app::IconName, std::uint64_t> counts[] = {
        {app::IconName::Music, summary.audio_count},
        {app::IconName::Video, summary.video_count},
        {app::IconName::Image, summary.image_count},
        {app::IconName::FileText, summary.other_count},
    };
    for (const auto& [kind, n] : counts) {
        auto* stat = row(4);
        stat->add(make_icon(kind, 13, color::kSecondary));
        auto* number = make_text(12, 400, color::kSecondary, false);
        number->set_text(QString::number(n));
        stat->add(number);
        stats->add(stat);
    }
    stats->add_stretch();
    card->add(stats);

    auto* buttons = row(8);
    // Each folder value has one card, so adding it to the prefix keeps the button names distinct
    // within the grid.
    const QString name = qstr(summary.name);
    auto* browse = card_button(QStringLiteral("pl-open-") + name, app::IconName::FolderOpen, color::kNeutral,
                               color::kText, pick(is_zh, "浏览歌单", "Browse"));
    // The name is captured by value because `summary` refers into summaries_, which a later sync()
    // replaces.
    browse->on_press([this, n = summary.name] { press_browse(n); });
    buttons->add(browse, 1);
    // A collection without audio gets no play button, and browse then takes the whole row.
    std::vector<ResourceItem> audio = app::collect_audio_items(summary.tracks);
    if (!audio.empty()) {
        auto* play = card_button(QStringLiteral("pl-play-") + name, app::IconName::Play, color::kAccent,
                                 color::kSurface, pick(is_zh, "播放全部", "Play All"));
        // The list moves into the handler and is passed on as const, so a second press plays the
        // same tracks. It is the audio as of this build; a changed grouping makes new cards.
        play->on_press([this, n = summary.name, a = std::move(audio)] { press_play(n, a); });
        buttons->add(play, 1);
    }
    card->add(buttons);
    return card;
}

void CollectionsView::press_browse(const std::string& name) {
    // The locked pointer keeps the window object alive until the call returns.
    auto app = app_.lock();
    if (!app) return;
    // The scroll callback is optional, and runs before the collection is opened.
    if (scroll_main_to_top_) scroll_main_to_top_();
    app->browse_collection(name);
}

void CollectionsView::press_play(const std::string& name, const std::vector<ResourceItem>& audio) {
    auto app = app_.lock();
    if (!app) return;
    app->play_collection(audio, name);
}

}  // namespace larkhome::ui::views
