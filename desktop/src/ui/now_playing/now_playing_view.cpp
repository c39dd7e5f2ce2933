/*
 * Builds the full-window player once and then refreshes it from a frame on each sync(). Header and
 * bottom bar have fixed heights; the stage between them takes the rest and has its children placed
 * by layout_stage(), which runs on a stage resize and when the queue panel opens or closes. Data
 * comes in through sync() and presses go out through commands_, so a press on the queue toggle
 * shows or hides the panel only once sync() sees the change in a frame. show_queue_ remembers the
 * state last laid out, and sync() compares it with the frame to notice a change.
 */
#include "ui/now_playing/now_playing_view.h"

#include "app/file_size.h"
#include "app/frame.h"
#include "ui/kit/box.h"
#include "ui/kit/text_line.h"
#include "ui/now_playing/cover_cache.h"
#include "ui/icons.h"
#include "ui/now_playing/icon_text_button.h"
#include "ui/now_playing/lyrics_panel.h"
#include "ui/now_playing/playback_values.h"
#include "ui/now_playing/press_bar.h"
#include "ui/now_playing/progress_row.h"
#include "ui/now_playing/queue_panel.h"
#include "ui/now_playing/stage_layout.h"
#include "ui/now_playing/transport_row.h"
#include "ui/now_playing/turntable.h"
#include "ui/theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

namespace larkhome::ui::now_playing {
namespace {

namespace c = theme::color;
using app::IconName;

// The see-through colours of the view over its opaque layers.
constexpr std::uint32_t kBars = over(0x0F172A, 0xE0, c::kDarkBackground);
// These colours sit on the header and bottom bar, so they are mixed over kBars and not over the
// window background; 0x16 of 255 adds about 9% white. over() expects an opaque base, which kBars
// already is.
constexpr std::uint32_t kBarBorder = over(0xFFFFFF, 0x16, kBars);
constexpr std::uint32_t kGhost = over(0xFFFFFF, 0x12, kBars);
constexpr std::uint32_t kGhostHover = over(0xFFFFFF, 0x20, kBars);
constexpr std::uint32_t kToggleOff = over(0xFFFFFF, 0x0D, kBars);
constexpr std::uint32_t kToggleOn = over(c::kDarkAccent, 0x29, kBars);
constexpr std::uint32_t kProgressTrack = over(0xFFFFFF, 0x29, kBars);

QString q(const std::string& s) { return QString::fromStdString(s); }
QString pick(bool zh, const char* zh_text, const char* en_text) {
    return QString::fromUtf8(zh ? zh_text : en_text);
}

// Copied by position into TransportStyle::ids, so the order matters: shuffle, previous, play,
// next, loop.
constexpr const char* kTransportIds[] = {"np-btn-shuffle", "np-btn-prev", "np-play-toggle-btn", "np-btn-next",
                                         "np-btn-loop"};

// The stage places its parts itself (see stage_layout) whenever its size changes.
class Stage : public QWidget {
public:
    using QWidget::QWidget;
    std::function<void()> on_resize;

protected:
    void resizeEvent(QResizeEvent*) override {
        if (on_resize) on_resize();
    }
};

template <class F, class... A>
void call(const F& f, A&&... args) {
    if (f) f(std::forward<A>(args)...);
}

}  // namespace

NowPlayingView::NowPlayingView(PlayerCommands commands, CoverCache& covers, QWidget* parent)
    : QWidget(parent), commands_(std::move(commands)), covers_(covers) {
    setObjectName(QStringLiteral("now-playing-overlay"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, theme::rgb(c::kDarkBackground));
    p.setColor(QPalette::WindowText, theme::rgb(c::kDarkText));
    setPalette(p);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(build_header());
    auto* stage = new Stage(this);
    // layout_stage() uses the turntable, lyrics and queue pointers, so the three must be created
    // before the stage receives its first resize event.
    stage->on_resize = [this] { layout_stage(); };
    stage_ = stage;
    stage_->setObjectName(QStringLiteral("np-stage"));
    turntable_ = new Turntable(stage_);
    // The lambda reads commands_ through `this` at press time, and call() skips a command that is
    // not bound.
    lyrics_ = new LyricsPanel([this](double secs) { call(commands_.seek_to, secs); }, stage_);
    queue_ = new QueuePanel([this](std::size_t i) { call(commands_.play_index, i); }, stage_);
    // Matches show_queue_, which starts false; sync() acts on differences alone and would not hide
    // it.
    queue_->hide();
    column->addWidget(stage_, 1);
    column->addWidget(build_bottom_bar());
}

QWidget* NowPlayingView::build_header() {
    auto* header = new kit::Box(kit::Axis::Row, this);
    kit::BoxStyle s;
    s.padding = kit::Edges{24, 0, 24, 0};
    s.background = kBars;
    s.bottom = kit::Border{1, kBarBorder};
    header->set_style(s);
    header->setFixedHeight(56);

    close_ = new IconTextButton("np-close-btn", kit::Edges::xy(12, 6), 8, 5, 14, 12);
    close_->set_icon(icon_asset(IconName::ChevronDown));
    close_->set_look({c::kDarkText, kGhost, kGhostHover, 500});
    close_->on_press([this] { call(commands_.close_now_playing); });

    auto* titles = new kit::Box(kit::Axis::Column, header);
    kit::BoxStyle ts;
    ts.padding = kit::Edges{12, 0, 12, 0};
    titles->set_style(ts);
    titles->setMaximumWidth(480);
    titles->setMinimumWidth(0);
    titles->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    title_ = new kit::TextLine(titles);
    title_->setObjectName(QStringLiteral("np-title"));
    title_->set_font_spec(15, 600);
    title_->set_color(c::kDarkTitle);
    title_->setAlignment(Qt::AlignCenter);
    subtitle_ = new kit::TextLine(titles);
    subtitle_->setObjectName(QStringLiteral("np-subtitle"));
    subtitle_->set_font_spec(12);
    subtitle_->set_color(c::kDarkAccent);
    subtitle_->setAlignment(Qt::AlignCenter);
    subtitle_->setContentsMargins(0, 2, 0, 0);
    titles->add(title_);
    titles->add(subtitle_);

    queue_toggle_ = new IconTextButton("np-queue-toggle", kit::Edges::xy(12, 6), 8, 6, 14, 12);
    queue_toggle_->set_icon(icon_asset(IconName::ListMusic));
    queue_toggle_->on_press([this] {
        if (!commands_.toggle_queue_panel) return;
        // The command may return a row to centre, or none to leave the list where it is.
        // Visibility is not touched here; that waits for sync().
        if (const auto row = commands_.toggle_queue_panel()) queue_->centre_row(*row);
    });

    header->add(close_);
    header->add_stretch(1);
    // The large factor gives the titles nearly all spare width until they reach 480; beyond that
    // the equal stretches share it and keep them centred between the two buttons.
    header->add(titles, 1000);
    header->add_stretch(1);
    header->add(queue_toggle_);
    return header;
}

QWidget* NowPlayingView::build_bottom_bar() {
    auto* bar = new kit::Box(kit::Axis::Column, this);
    kit::BoxStyle s;
    s.padding = kit::Edges{36, 0, 36, 14};
    s.gap = 10;
    s.background = kBars;
    s.top = kit::Border{1, kBarBorder};
    bar->set_style(s);
    bar->setFixedHeight(96);

    progress_ =
        new ProgressRow("np-progress-bar", 18, {5, kProgressTrack, c::kDarkAccent}, commands_.seek_to, bar);
    progress_->setMaximumWidth(600);
    progress_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    TransportStyle ts;
    std::copy(std::begin(kTransportIds), std::end(kTransportIds), ts.ids);
    ts.gap = 20;
    ts.toggle_padding = kit::Edges::xy(10, 5);
    ts.toggle_radius = 8;
    ts.toggle_gap = 5;
    // ButtonLook values in order: text and icon colour, background, hover, weight. There is no
    // hover colour here, so a toggle keeps its look under the pointer.
    ts.toggle_on = {c::kDarkAccent, kToggleOn, std::nullopt, 700};
    ts.toggle_off = {c::kMuted, kToggleOff, std::nullopt, 400};
    ts.step_padding = kit::Edges::xy(10, 5);
    ts.step_radius = 8;
    ts.step = {c::kDarkText, std::nullopt, kGhost, 600};
    ts.step_labels = true;
    ts.play_size = 42;
    ts.play_icon = 18;
    ts.play = {c::kDarkBackground, c::kDarkAccent, std::nullopt, 400};
    transport_ = new TransportRow(ts, commands_, bar);

    // Full width up to 600, centred.
    auto* progress_line = new kit::Box(kit::Axis::Row, bar);
    progress_line->add_stretch(1);
    progress_line->add(progress_, 1000);
    progress_line->add_stretch(1);
    bar->box_layout()->addStretch(1);
    bar->add(progress_line);
    bar->add(transport_, 0, Qt::AlignHCenter);
    bar->box_layout()->addStretch(1);
    return bar;
}

void NowPlayingView::sync(const NowPlayingFrame& f) {
    const audio::AudioSnapshot& snap = f.snapshot;
    const bool zh = f.is_zh;
    // Points into snap's queue or is null; used within this call and not stored.
    const ResourceItem* current = current_item(snap);

    close_->set_text(pick(zh, "收起 (Esc)", "Minimize (Esc)"));
    title_->set_text(q(title_text(snap)));
    subtitle_->set_text(q(subtitle(snap, zh, SubtitlePlace::NowPlaying, &app::format_file_size).text));
    queue_toggle_->set_text(q(queue_toggle_text(snap.queue.size(), zh)));
    // Taken from the frame, since show_queue_ still holds the previous state at this point.
    queue_toggle_->set_look(f.show_queue ? ButtonLook{c::kDarkBackground, c::kDarkAccent, std::nullopt, 600}
                                         : ButtonLook{c::kDarkText, kGhost, std::nullopt, 600});

    turntable_->set_angles(f.vinyl_angle, f.tonearm_angle);
    turntable_->set_cover(covers_.image(snap.cover));
    // A position that is not finite becomes 0 before the line lookup.
    lyrics_->sync(snap.lyrics, app::current_lyric_line(snap.lyrics, finite_secs(snap.position_secs)),
                  current != nullptr, zh);
    // Filled while shown, and before the block below makes it visible, so a panel that opens
    // already has the current rows.
    if (f.show_queue) queue_->sync(snap.queue, snap.current_index, zh);
    if (f.show_queue != show_queue_) {
        // Must come first: layout_stage() reads show_queue_ to decide the placement.
        show_queue_ = f.show_queue;
        layout_stage();  // placed before it shows, so its list knows its height
        queue_->setVisible(show_queue_);
    }

    progress_->sync(snap);
    transport_->sync(snap, zh);
}

void NowPlayingView::scroll_lyrics_to(std::size_t index) { lyrics_->scroll_to_line(index); }

void NowPlayingView::mousePressEvent(QMouseEvent* event) {
    // The layer's own handler: presses that reach it go no further.
    event->accept();
}

void NowPlayingView::layout_stage() {
    const StageRects r = stage_layout(stage_->width(), stage_->height(), show_queue_);
    auto place = [](QWidget* w, const RectI& rect) {
        w->setGeometry(rect.x, rect.y, rect.width, rect.height);
    };
    place(turntable_, r.turntable);
    place(lyrics_, r.lyrics);
    // isHidden() reports the widget's own flag. isVisible() would also be false while the whole
    // view is hidden and so could not tell the two cases apart. A covered lyrics panel keeps its
    // pending scroll for a later sync().
    if (lyrics_->isHidden() != r.lyrics_covered) lyrics_->setVisible(!r.lyrics_covered);
    // A hidden panel keeps its old rectangle; opening it runs this function again before it shows.
    if (show_queue_) place(queue_, r.queue);
}

}  // namespace larkhome::ui::now_playing
