#include "ui/now_playing/player_bar.h"

#include "app/file_size.h"
#include "ui/kit/icon.h"
#include "ui/kit/pressable.h"
#include "ui/kit/text_line.h"
#include "ui/now_playing/cover_cache.h"
#include "ui/icons.h"
#include "ui/now_playing/icon_text_button.h"
#include "ui/now_playing/mini_vinyl.h"
#include "ui/now_playing/playback_values.h"
#include "ui/now_playing/press_bar.h"
#include "ui/theme.h"

namespace larkhome::ui::now_playing {
namespace {

namespace c = theme::color;
using app::IconName;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Shuffle and repeat: accent on a soft background while on, muted on white while off.
ButtonLook toggle_look(bool on) {
    return on ? ButtonLook{c::kAccent, c::kAccentSoft, std::nullopt, 600}
              : ButtonLook{c::kMuted, c::kSurface, std::nullopt, 400};
}

std::uint32_t subtitle_colour(SubtitleKind kind) {
    switch (kind) {
    case SubtitleKind::Loading: return c::kAccent;
    case SubtitleKind::Failure: return c::kDanger;
    case SubtitleKind::Track:
    case SubtitleKind::Idle: return c::kMuted;
    }
    return c::kMuted;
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

// Calls a command when it is bound.
template <class F, class... A>
void call(const F& f, A&&... args) {
    if (f) f(std::forward<A>(args)...);
}

}  // namespace

PlayerBar::PlayerBar(PlayerCommands commands, CoverCache& covers, QWidget* parent)
    : kit::Box(kit::Axis::Row, parent), commands_(std::move(commands)), covers_(covers) {
    setObjectName(QStringLiteral("player-bar"));
    kit::BoxStyle s;
    s.padding = kit::Edges{20, 0, 20, 0};
    s.gap = 16;
    s.background = c::kSurface;
    s.top = kit::Border{1, c::kBorder};
    set_style(s);
    setFixedHeight(80);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Space between the three groups; the centre grows first, up to its maximum.
    add(build_track_info());
    add_stretch(1);
    add(build_centre(), 1000);
    add_stretch(1);
    add(build_right());
}

QWidget* PlayerBar::build_track_info() {
    auto* info = new kit::Pressable(kit::Axis::Row, this);
    info->setObjectName(QStringLiteral("player-track-info"));
    kit::BoxStyle s;
    s.gap = 12;
    info->set_style(s);
    info->setFixedWidth(280);
    info->on_press([this] { call(commands_.open_now_playing); });
    vinyl_ = new MiniVinyl(info);
    info->add(vinyl_);
    auto* column = new kit::Box(kit::Axis::Column, info);
    kit::BoxStyle cs;
    cs.gap = 3;
    column->set_style(cs);
    column->setAttribute(Qt::WA_TransparentForMouseEvents);
    title_ = new kit::TextLine(column);
    title_->set_font_spec(14, 600);
    title_->set_color(c::kText);
    subtitle_ = new kit::TextLine(column);
    subtitle_->set_font_spec(12);
    column->box_layout()->addStretch(1);
    column->add(title_);
    column->add(subtitle_);
    column->box_layout()->addStretch(1);
    info->add(column, 1);
    return info;
}

QWidget* PlayerBar::build_centre() {
    auto* centre = new kit::Box(kit::Axis::Column, this);
    kit::BoxStyle s;
    s.gap = 5;
    centre->set_style(s);
    centre->setMinimumWidth(280);
    centre->setMaximumWidth(500);
    centre->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto* transport = new kit::Box(kit::Axis::Row, centre);
    kit::BoxStyle ts;
    ts.gap = 12;
    transport->set_style(ts);
    shuffle_ = new IconTextButton("btn-shuffle", kit::Edges::xy(8, 4), 6, 4, 14, 12);
    shuffle_->set_icon(icon_asset(IconName::Shuffle));
    shuffle_->on_press([this] { call(commands_.toggle_shuffle); });
    const ButtonLook step{c::kText, std::nullopt, c::kNeutral, 400};
    prev_ = new IconTextButton("btn-audio-prev", kit::Edges::xy(8, 5), 6, 0, 16, 0);
    prev_->set_icon(icon_asset(IconName::SkipBack));
    prev_->set_look(step);
    prev_->on_press([this] { call(commands_.prev); });
    play_ = new IconTextButton("btn-audio-toggle", {}, 17, 0, 16, 0);
    play_->setFixedSize(34, 34);
    play_->box_layout()->setAlignment(Qt::AlignCenter);
    play_->set_look({c::kSurface, c::kAccent, std::nullopt, 400});
    play_->on_press([this] { call(commands_.toggle_play); });
    next_ = new IconTextButton("btn-audio-next", kit::Edges::xy(8, 5), 6, 0, 16, 0);
    next_->set_icon(icon_asset(IconName::SkipForward));
    next_->set_look(step);
    next_->on_press([this] { call(commands_.next); });
    loop_ = new IconTextButton("btn-loop", kit::Edges::xy(8, 4), 6, 4, 14, 12);
    loop_->set_icon(icon_asset(IconName::Repeat));
    loop_->on_press([this] { call(commands_.toggle_loop); });
    for (QWidget* w : {static_cast<QWidget*>(shuffle_), static_cast<QWidget*>(prev_),
                       static_cast<QWidget*>(play_), static_cast<QWidget*>(next_),
                       static_cast<QWidget*>(loop_)})
        transport->add(w);
    centre->box_layout()->addStretch(1);
    centre->add(transport, 0, Qt::AlignHCenter);

    auto* seek_row = new kit::Box(kit::Axis::Row, centre);
    kit::BoxStyle rs;
    rs.gap = 10;
    seek_row->set_style(rs);
    elapsed_ = time_label(seek_row, Qt::AlignLeft);
    seek_ = new PressBar("seek-bar-track", 16, {4, c::kBorder, c::kAccent}, seek_row);
    seek_->on_press([this](float f) {
        if (const auto secs = seek_target(f, built_duration_)) call(commands_.seek_to, *secs);
    });
    total_ = time_label(seek_row, Qt::AlignRight);
    seek_row->add(elapsed_);
    seek_row->add(seek_, 1);
    seek_row->add(total_);
    centre->add(seek_row);
    centre->box_layout()->addStretch(1);
    return centre;
}

QWidget* PlayerBar::build_right() {
    auto* right = new kit::Box(kit::Axis::Row, this);
    kit::BoxStyle s;
    s.gap = 8;
    right->set_style(s);
    // 268 wide, or as wide as its English labels need: they never overlap the centre.
    right->setMinimumWidth(268);
    right->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    right->add_stretch(1);
    mute_ = new IconTextButton("btn-mute", kit::Edges::xy(7, 5), 6, 0, 15, 0);
    mute_->on_press([this] { call(commands_.toggle_mute); });
    volume_ = new PressBar("volume-bar", 16, {4, c::kNeutral, c::kAccent}, right);
    volume_->setFixedWidth(72);
    volume_->on_press([this](float f) { call(commands_.set_volume, f); });
    drawer_ = new IconTextButton("btn-toggle-lyrics", kit::Edges::xy(9, 6), 8, 5, 14, 12);
    drawer_->set_icon(icon_asset(IconName::ListMusic));
    drawer_->on_press([this] { call(commands_.toggle_drawer); });
    expand_ = new IconTextButton("btn-expand-np", kit::Edges::xy(10, 6), 8, 5, 14, 12);
    expand_->set_icon(icon_asset(IconName::Disc));
    expand_->set_look({c::kAccent, c::kAccentSoft, std::nullopt, 600});
    expand_->on_press([this] { call(commands_.open_now_playing); });
    right->add(mute_);
    right->add(volume_);
    right->add(drawer_);
    right->add(expand_);
    return right;
}

void PlayerBar::sync(const PlayerBarFrame& f) {
    const audio::AudioSnapshot& snap = f.snapshot;
    vinyl_->set_angle(f.vinyl_angle);
    vinyl_->set_cover(covers_.image(snap.cover));
    title_->set_text(q(title_text(snap)));
    const Subtitle sub = subtitle(snap, f.is_zh, SubtitlePlace::PlayerBar, &app::format_file_size);
    subtitle_->set_text(q(sub.text));
    subtitle_->set_color(subtitle_colour(sub.kind));

    shuffle_->set_look(toggle_look(snap.shuffle));
    shuffle_->set_text(f.is_zh ? QStringLiteral("随机") : QStringLiteral("Shuffle"));
    loop_->set_look(toggle_look(snap.repeat_one));
    loop_->set_text(f.is_zh ? QStringLiteral("循环") : QStringLiteral("Repeat"));
    // The play triangle sits 2 px right of centre to look centred.
    play_->set_icon(icon_asset(snap.is_playing ? IconName::Pause : IconName::Play));
    kit::BoxStyle ps = play_->style();
    ps.padding = kit::Edges{snap.is_playing ? 0 : 2, 0, 0, 0};
    play_->set_style(ps);

    built_duration_ = snap.duration_secs;
    elapsed_->set_text(q(time_text(snap.position_secs)));
    total_->set_text(q(time_text(snap.duration_secs)));
    seek_->set_fraction(progress_fraction(snap.position_secs, snap.duration_secs));

    mute_->set_icon(icon_asset(snap.muted ? IconName::VolumeX : IconName::Volume2));
    mute_->set_look({snap.muted ? c::kDanger : c::kSecondary, c::kNeutral, std::nullopt, 400});
    volume_->set_fraction(volume_fraction(snap.volume, snap.muted));

    drawer_->set_look(f.lyrics_drawer_open
                          ? ButtonLook{c::kSurface, c::kAccent, std::nullopt, 500}
                          : ButtonLook{c::kSecondary, c::kNeutral, std::nullopt, 500});
    drawer_->set_text(f.is_zh ? QStringLiteral("队列") : QStringLiteral("Queue"));
    expand_->set_text(f.is_zh ? QStringLiteral("黑胶页") : QStringLiteral("Vinyl Player"));
}

}  // namespace larkhome::ui::now_playing
