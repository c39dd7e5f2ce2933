/*
 * Builds a fixed-width side panel with two stacked sections, lyrics and play queue, inside one
 * scroll pane, and refreshes it from the frame's snapshot. The constructor makes the permanent
 * widgets without any text; sync() then sets the texts in the current language and hands over to
 * one method per section. Each of these compares its list with the copy it showed last, resizes
 * its pool of pressable rows and rewrites them only on a difference, and then restyles every row
 * to mark the current one. Presses act on the app through env_ and leave the widgets alone, so
 * their effect appears with a later sync.
 */
#include "ui/views/drawer.h"

#include "app/frame.h"
#include "ui/icons.h"
#include "ui/kit/chip.h"
#include "ui/kit/pressable.h"
#include "ui/kit/scroll_pane.h"
#include "ui/kit/text_line.h"
#include "ui/theme.h"
#include "ui/views/settings_kit.h"
#include "ui/views/settings_texts.h"
#include "ui/views/views.h"

namespace larkhome::ui {

namespace c = theme::color;
using views::WrapText;

namespace {
constexpr int kDrawerWidth = 340;
constexpr int kRowHeight = 34;

kit::TextLine* heading() {
    auto* t = new kit::TextLine;
    t->set_font_spec(12, 700);
    t->set_color(c::kMuted);
    return t;
}
}  // namespace

LyricsDrawer::LyricsDrawer(ViewEnv env, QWidget* parent) : View(parent), env_(std::move(env)) {
    setObjectName(QStringLiteral("lyrics-drawer"));
    setFixedWidth(kDrawerWidth);
    setMinimumHeight(0);
    auto* outer = kit::flat_layout(this, kit::Axis::Column);
    auto* root = new kit::Box(kit::Axis::Column);
    auto rs = kit::BoxStyle().with_background(c::kSurface);
    rs.left = {1, c::kBorder};
    root->set_style(rs);
    outer->addWidget(root);

    auto* header = new kit::Box(kit::Axis::Row);
    auto hs = kit::BoxStyle().with_padding(kit::Edges::xy(16, 12));
    hs.bottom = {1, c::kBorder};
    header->set_style(hs);
    title_ = new kit::TextLine;
    title_->set_font_spec(14, 700);
    close_ = new kit::Chip("btn-close-lyrics");
    close_->set_style(kit::BoxStyle()
                          .with_padding(kit::Edges::xy(8, 4))
                          .with_gap(4)
                          .with_radius(6)
                          .with_background(c::kNeutral));
    close_->set_icon(icon_asset(app::IconName::X), 13, c::kSecondary);
    // The handler holds its own copy of env_ and does not refer to the drawer.
    close_->on_press([env = env_] { env.with_app([](app::LarkhomeApp& a) { a.close_lyrics_drawer(); }); });
    close_->set_propagates(true);
    header->add(title_, 1);
    header->add(close_);
    root->add(header);

    pane_ = new kit::ScrollPane;
    pane_->setObjectName(QStringLiteral("lyrics-scroll-pane"));
    auto* content = new kit::Box(kit::Axis::Column);
    // 16 on every side; on the right 8 of them are the scroll bar's room.
    content->set_style(
        kit::BoxStyle().with_padding(kit::Edges{16, 16, 16 - kit::kScrollBarWidth, 16}).with_gap(16));
    pane_->set_content(content);
    root->add(pane_, 1);

    auto* lyrics = new kit::Box(kit::Axis::Column);
    lyrics->set_style(kit::BoxStyle().with_gap(6));
    // Kept as a plain QWidget pointer, but it must stay a kit::Box: sync_lyrics() casts it back to
    // reach the layout the lines go into. The same holds for queue_section_ and sync_queue().
    lyrics_section_ = lyrics;
    lyrics_heading_ = heading();
    no_lyrics_ = new WrapText;
    no_lyrics_->set_color(c::kMuted);
    no_lyrics_->setContentsMargins(0, 18, 0, 18);
    lyrics->add(lyrics_heading_);
    lyrics->add(no_lyrics_);

    auto* queue = new kit::Box(kit::Axis::Column);
    auto qs = kit::BoxStyle().with_padding(kit::Edges{0, 12, 0, 0}).with_gap(6);
    qs.top = {1, c::kBorder};
    queue->set_style(qs);
    queue_section_ = queue;
    queue_heading_ = heading();
    queue->add(queue_heading_);

    content->add(lyrics);
    content->add(queue);
    // The stretch takes the spare height, so that short sections stay together at the top.
    content->add_stretch();
}

void LyricsDrawer::sync(const ViewContext& ctx) {
    const bool zh = ctx.frame.is_zh;
    title_->set_text(texts::kDrawerTitle.pick(zh));
    close_->set_label(texts::kDrawerHide.pick(zh), 12, 400, c::kSecondary);
    sync_lyrics(ctx);
    sync_queue(ctx);
}

// Keeps lines_ parallel to the snapshot's lyrics, which the index loops rely on. Both lines_ and
// shown_lines_ start out empty, so a first frame without lyrics builds nothing and just shows the
// placeholder text.
void LyricsDrawer::sync_lyrics(const ViewContext& ctx) {
    const bool zh = ctx.frame.is_zh;
    // A plain list whatever the snapshot keeps it in.
    const std::vector<LyricLine>& lyrics = ctx.frame.snapshot.lyrics;
    lyrics_heading_->set_text(texts::kDrawerLyricsHeading.pick(zh));
    no_lyrics_->set_text(texts::kDrawerNoLyrics.pick(zh));
    views::set_shown(no_lyrics_, lyrics.empty());

    if (lyrics != shown_lines_) {
        auto* layout = static_cast<kit::Box*>(lyrics_section_)->box_layout();
        // The factory runs for new lines only, so it sets just what depends on the position. Text
        // and time belong to the lyrics and are set below for every line, including those reused
        // from the previous list.
        views::resize_pool<kit::Pressable>(lines_, lyrics.size(), layout, [](std::size_t i) {
            auto* line = new kit::Pressable(kit::Axis::Column);
            line->setObjectName(QStringLiteral("lrc-%1").arg(i));
            line->set_propagates(true);
            line->add(new WrapText);
            return line;
        });
        for (std::size_t i = 0; i < lyrics.size(); ++i) {
            lines_[i]->findChild<WrapText*>()->set_text(QString::fromStdString(lyrics[i].text));
            // The handler keeps the time of the line as this frame showed it.
            lines_[i]->on_press([env = env_, t = lyrics[i].time_secs] {
                env.with_app([t](app::LarkhomeApp& a) { a.seek_to(t); });
            });
        }
        shown_lines_ = lyrics;
    }
    // Marking stays outside the comparison above because the position moves on while the lyrics
    // stay the same. When active equals no index, no line is marked.
    const auto active = app::current_lyric_line(lyrics, ctx.frame.snapshot.position_secs);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const bool on = active == i;
        // The style is replaced as a whole, so padding and radius have to be given for both states
        // and only the background differs.
        lines_[i]->set_style(kit::BoxStyle()
                                 .with_padding(kit::Edges::xy(8, 4))
                                 .with_radius(6)
                                 .with_background(on ? c::kAccentSoft : c::kSurface));
        auto* text = lines_[i]->findChild<WrapText*>();
        text->set_font_spec(14, on ? 700 : 400);
        text->set_color(on ? c::kAccent : c::kSecondary);
    }
}

// Compares names only, because a row shows nothing else but its position. Two entries that swap
// places change the list of names and get new texts, while an entry replaced by another of the
// same name needs no update.
void LyricsDrawer::sync_queue(const ViewContext& ctx) {
    const std::vector<ResourceItem>& queue = ctx.frame.snapshot.queue;
    // Set at every sync, outside the comparison, since the language can change while the queue
    // does not.
    queue_heading_->set_text(
        texts::fill(texts::kDrawerQueueHeading.pick(ctx.frame.is_zh), QString::number(queue.size())));
    std::vector<std::string> names;
    names.reserve(queue.size());
    for (const auto& entry : queue) names.push_back(entry.name);
    if (names != shown_rows_) {
        auto* layout = static_cast<kit::Box*>(queue_section_)->box_layout();
        views::resize_pool<kit::Pressable>(rows_, names.size(), layout, [env = env_](std::size_t i) {
            auto* row = new kit::Pressable(kit::Axis::Row);
            row->setObjectName(QStringLiteral("q-%1").arg(i));
            row->set_propagates(true);
            row->setFixedHeight(kRowHeight);
            row->setMinimumWidth(0);
            row->add(new kit::TextLine, 1);
            // The position is fixed when the row is made and stays right when the row is reused:
            // row 2 plays whatever stands at index 2 at the time of the press. That is why, unlike
            // the lyric lines, the rows need no new handler when the list changes.
            row->on_press([env, i] { env.with_app([i](app::LarkhomeApp& a) { a.play_at(i); }); });
            return row;
        });
        // Indexes count from 0 and the shown numbers from 1, so "q-0" reads as number 1.
        for (std::size_t i = 0; i < names.size(); ++i)
            rows_[i]->findChild<kit::TextLine*>()->set_text(
                texts::fill_all(QString::fromLatin1(texts::kDrawerQueueRow),
                                {QString::number(i + 1), QString::fromStdString(names[i])}));
        // The move empties names for further use; the code below goes by rows_.size() instead.
        shown_rows_ = std::move(names);
    }
    const auto current = ctx.frame.snapshot.current_index;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const bool on = current == i;
        rows_[i]->set_style(kit::BoxStyle()
                                .with_padding(kit::Edges::xy(10, 0))
                                .with_radius(8)
                                .with_background(on ? c::kAccentSoft : c::kWindow));
        auto* text = rows_[i]->findChild<kit::TextLine*>();
        text->set_font_spec(12, on ? 700 : 400);
        text->set_color(on ? c::kAccent : c::kText);
    }
}

// The drawer is made without a parent, so the caller has to put it into one or delete it.
View* views::make_drawer(const ViewEnv& env) { return new LyricsDrawer(env); }

}  // namespace larkhome::ui
