#include "ui/views/collections_view.h"

#include "app/larkhome_app.h"
#include "ui/kit/flow_layout.h"
#include "ui/kit/icon.h"
#include "ui/kit/pressable.h"
#include "ui/kit/scroll_pane.h"
#include "ui/kit/text_line.h"
#include "ui/theme.h"
#include "ui/views/bilingual.h"

namespace larkhome::ui::views {

using kit::Axis;
using kit::BoxStyle;
using kit::Edges;
namespace color = theme::color;

namespace {
constexpr int kCardWidth = 280;
constexpr int kGridGap = 14;

bool same_grouping(const std::vector<PlaylistSummary>& a, const std::vector<PlaylistSummary>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].tracks != b[i].tracks) return false;
    return true;
}

kit::TextLine* text(int px, int weight, std::uint32_t rgb, bool shrinkable) {
    auto* t = new kit::TextLine;
    t->set_font_spec(px, weight);
    t->set_color(rgb);
    t->set_shrinkable(shrinkable);
    return t;
}

kit::IconView* icon(const char* path, int size, std::uint32_t rgb) {
    auto* i = new kit::IconView;
    i->set_icon(QString::fromLatin1(path), size, rgb);
    return i;
}

kit::Box* row(int gap) {
    auto* b = new kit::Box(Axis::Row);
    BoxStyle s;
    s.gap = gap;
    b->set_style(s);
    return b;
}

kit::Pressable* card_button(const QString& id, const char* icon_path, std::uint32_t background,
                            std::uint32_t fg, const QString& label) {
    auto* b = new kit::Pressable(Axis::Row);
    b->setObjectName(id);
    BoxStyle s;
    s.padding = Edges::xy(0, 6);
    s.radius = 8;
    s.gap = 5;
    s.background = background;
    b->set_style(s);
    b->add_stretch();
    b->add(icon(icon_path, 13, fg));
    auto* caption = text(12, 600, fg, false);
    caption->set_text(label);
    b->add(caption);
    b->add_stretch();
    b->set_propagates(true);
    return b;
}
}  // namespace

CollectionsView::CollectionsView(std::weak_ptr<app::LarkhomeApp> app, QWidget* parent)
    : QWidget(parent), app_(std::move(app)), flow_(new kit::FlowLayout(this, kGridGap, kGridGap)) {}

bool CollectionsView::sync(const app::LarkhomeApp& app) {
    std::vector<PlaylistSummary> summaries = group_collections(app.all_resources, app.search_query);
    const bool is_zh = app.i18n().zh;
    if (built_ && is_zh == is_zh_ && same_grouping(summaries, summaries_)) return !summaries_.empty();
    summaries_ = std::move(summaries);
    is_zh_ = is_zh;
    built_ = true;
    flow_->clear();
    for (const PlaylistSummary& s : summaries_) flow_->addWidget(make_card(s, is_zh));
    updateGeometry();
    return !summaries_.empty();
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
    title_group->add(icon("lucide/list-music.svg", 16, color::kAccent));
    auto* title = text(14, 700, color::kText, true);
    title->set_text(qstr(summary.name));
    title_group->add(title, 1);
    header->add(title_group, 1);
    auto* pill = new kit::Box(Axis::Row);
    BoxStyle pill_style;
    pill_style.padding = Edges::xy(8, 2);
    pill_style.radius = 99;
    pill_style.background = color::kAccentSoft;
    pill->set_style(pill_style);
    auto* count = text(12, 400, color::kAccent, false);
    count->set_text(qstr(collection_count_text(is_zh, summary.tracks.size())));
    pill->add(count);
    header->add(pill);
    card->add(header);

    auto* stats = row(12);
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"lucide/music.svg", summary.audio_count},
        {"lucide/video.svg", summary.video_count},
        {"lucide/image.svg", summary.image_count},
        {"lucide/file-text.svg", summary.other_count},
    };
    for (const auto& [path, n] : counts) {
        auto* stat = row(4);
        stat->add(icon(path, 13, color::kSecondary));
        auto* number = text(12, 400, color::kSecondary, false);
        number->set_text(QString::number(n));
        stat->add(number);
        stats->add(stat);
    }
    stats->add_stretch();
    card->add(stats);

    auto* buttons = row(8);
    const QString name = qstr(summary.name);
    auto* browse = card_button(QStringLiteral("pl-open-") + name, "lucide/folder-open.svg",
                               color::kNeutral, color::kText, pick(is_zh, "浏览歌单", "Browse"));
    browse->on_press([this, n = summary.name] { press_browse(n); });
    buttons->add(browse, 1);
    std::vector<ResourceItem> audio = app::collect_audio_items(summary.tracks);
    if (!audio.empty()) {
        auto* play = card_button(QStringLiteral("pl-play-") + name, "lucide/play.svg",
                                 color::kAccent, color::kSurface, pick(is_zh, "播放全部", "Play All"));
        play->on_press([this, n = summary.name, a = std::move(audio)] { press_play(n, a); });
        buttons->add(play, 1);
    }
    card->add(buttons);
    return card;
}

void CollectionsView::press_browse(const std::string& name) {
    auto app = app_.lock();
    if (!app) return;
    app->selected_collection = name;
    app->list_dirty = true;
    // The grid sits in the main scroll area; the collection opens at its top.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* pane = qobject_cast<kit::ScrollPane*>(w)) {
            pane->scroll_to_top();
            break;
        }
    app->host().scroll_list_to_top();
    app->host().request_redraw();
}

void CollectionsView::press_play(const std::string& name, const std::vector<ResourceItem>& audio) {
    auto app = app_.lock();
    if (!app) return;
    app->audio_engine().play_queue(audio, 0);
    const bool zh = app->i18n().zh;
    app->show_toast(zh ? "正在播放歌单「" + name + "」" : "Playing collection \"" + name + "\"");
}

}  // namespace larkhome::ui::views
