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
#include "ui/now_playing/queue_panel.h"
#include "ui/now_playing/stage_layout.h"
#include "ui/now_playing/turntable.h"
#include "ui/theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace larkhome::ui::now_playing {
namespace {

namespace c = theme::color;
using app::IconName;

// The see-through colours of the view over its opaque layers.
constexpr std::uint32_t kBars = over(0x0F172A, 0xE0, c::kDarkBackground);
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

ButtonLook toggle_look(bool on) {
    return on ? ButtonLook{c::kDarkAccent, kToggleOn, std::nullopt, 700}
              : ButtonLook{c::kMuted, kToggleOff, std::nullopt, 400};
}

kit::TextLine* time_label(QWidget* parent, Qt::Alignment align) {
    auto* t = new kit::TextLine(parent);
    t->set_font_spec(12);
    t->set_color(c::kMuted);
    t->setFixedWidth(40);
    t->setAlignment(align | Qt::AlignVCenter);
    t->set_text(QStringLiteral("00:00"));
    return t;
}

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
    stage->on_resize = [this] { layout_stage(); };
    stage_ = stage;
    stage_->setObjectName(QStringLiteral("np-stage"));
    turntable_ = new Turntable(stage_);
    lyrics_ = new LyricsPanel([this](double secs) { call(commands_.seek_to, secs); }, stage_);
    queue_ = new QueuePanel([this](std::size_t i) { call(commands_.play_index, i); }, stage_);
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
    title_->set_font_spec(15, 600);
    title_->set_color(c::kDarkTitle);
    title_->setAlignment(Qt::AlignCenter);
    subtitle_ = new kit::TextLine(titles);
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
        if (const auto row = commands_.toggle_queue_panel()) queue_->centre_row(*row);
    });

    header->add(close_);
    header->add_stretch(1);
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

    auto* progress_row = new kit::Box(kit::Axis::Row, bar);
    kit::BoxStyle ps;
    ps.gap = 10;
    progress_row->set_style(ps);
    progress_row->setMaximumWidth(600);
    progress_row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    elapsed_ = time_label(progress_row, Qt::AlignLeft);
    progress_ = new PressBar("np-progress-bar", 18, {5, kProgressTrack, c::kDarkAccent}, progress_row);
    progress_->on_press([this](float f) {
        if (const auto secs = seek_target(f, built_duration_)) call(commands_.seek_to, *secs);
    });
    total_ = time_label(progress_row, Qt::AlignRight);
    progress_row->add(elapsed_);
    progress_row->add(progress_, 1);
    progress_row->add(total_);

    auto* transport = new kit::Box(kit::Axis::Row, bar);
    kit::BoxStyle ts;
    ts.gap = 20;
    transport->set_style(ts);
    shuffle_ = new IconTextButton("np-btn-shuffle", kit::Edges::xy(10, 5), 8, 5, 14, 12);
    shuffle_->set_icon(icon_asset(IconName::Shuffle));
    shuffle_->on_press([this] { call(commands_.toggle_shuffle); });
    const ButtonLook step{c::kDarkText, std::nullopt, kGhost, 600};
    prev_ = new IconTextButton("np-btn-prev", kit::Edges::xy(10, 5), 8, 5, 16, 12);
    prev_->set_icon(icon_asset(IconName::SkipBack));
    prev_->set_look(step);
    prev_->on_press([this] { call(commands_.prev); });
    play_ = new IconTextButton("np-play-toggle-btn", {}, 21, 0, 18, 0);
    play_->setFixedSize(42, 42);
    play_->box_layout()->setAlignment(Qt::AlignCenter);
    play_->set_look({c::kDarkBackground, c::kDarkAccent, std::nullopt, 400});
    play_->on_press([this] { call(commands_.toggle_play); });
    next_ = new IconTextButton("np-btn-next", kit::Edges::xy(10, 5), 8, 5, 16, 12,
                               LabelSide::BeforeIcon);
    next_->set_icon(icon_asset(IconName::SkipForward));
    next_->set_look(step);
    next_->on_press([this] { call(commands_.next); });
    loop_ = new IconTextButton("np-btn-loop", kit::Edges::xy(10, 5), 8, 5, 14, 12);
    loop_->set_icon(icon_asset(IconName::Repeat));
    loop_->on_press([this] { call(commands_.toggle_loop); });
    for (QWidget* w : {static_cast<QWidget*>(shuffle_), static_cast<QWidget*>(prev_),
                       static_cast<QWidget*>(play_), static_cast<QWidget*>(next_),
                       static_cast<QWidget*>(loop_)})
        transport->add(w);

    // Full width up to 600, centred.
    auto* progress_line = new kit::Box(kit::Axis::Row, bar);
    progress_line->add_stretch(1);
    progress_line->add(progress_row, 1000);
    progress_line->add_stretch(1);
    bar->box_layout()->addStretch(1);
    bar->add(progress_line);
    bar->add(transport, 0, Qt::AlignHCenter);
    bar->box_layout()->addStretch(1);
    return bar;
}

void NowPlayingView::sync(const NowPlayingFrame& f) {
    const audio::AudioSnapshot& snap = f.snapshot;
    const bool zh = f.is_zh;
    const ResourceItem* current = current_item(snap);

    close_->set_text(pick(zh, "收起 (Esc)", "Minimize (Esc)"));
    title_->set_text(q(title_text(snap)));
    subtitle_->set_text(q(subtitle(snap, zh, SubtitlePlace::NowPlaying, &app::format_file_size).text));
    queue_toggle_->set_text(q(queue_toggle_text(snap.queue.size(), zh)));
    queue_toggle_->set_look(f.show_queue
                                ? ButtonLook{c::kDarkBackground, c::kDarkAccent, std::nullopt, 600}
                                : ButtonLook{c::kDarkText, kGhost, std::nullopt, 600});

    turntable_->set_angles(f.vinyl_angle, f.tonearm_angle);
    turntable_->set_cover(covers_.image(snap.cover));
    lyrics_->sync(snap.lyrics, app::current_lyric_line(snap.lyrics, finite_secs(snap.position_secs)),
                  current != nullptr, zh);
    if (f.show_queue) queue_->sync(snap.queue, snap.current_index, zh);
    if (f.show_queue != show_queue_) {
        show_queue_ = f.show_queue;
        layout_stage();  // placed before it shows, so its list knows its height
        queue_->setVisible(show_queue_);
    }

    built_duration_ = snap.duration_secs;
    elapsed_->set_text(q(time_text(snap.position_secs)));
    total_->set_text(q(time_text(snap.duration_secs)));
    progress_->set_fraction(progress_fraction(snap.position_secs, snap.duration_secs));

    shuffle_->set_look(toggle_look(snap.shuffle));
    shuffle_->set_text(pick(zh, "随机", "Shuffle"));
    prev_->set_text(pick(zh, "上一曲", "Prev"));
    next_->set_text(pick(zh, "下一曲", "Next"));
    loop_->set_look(toggle_look(snap.repeat_one));
    loop_->set_text(pick(zh, "循环", "Repeat"));
    play_->set_icon(icon_asset(snap.is_playing ? IconName::Pause : IconName::Play));
    kit::BoxStyle ps = play_->style();
    ps.padding = kit::Edges{snap.is_playing ? 0 : 2, 0, 0, 0};
    play_->set_style(ps);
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
    if (show_queue_) place(queue_, r.queue);
}

}  // namespace larkhome::ui::now_playing
