/*
 * Lays out the fixed-height bar as three groups, track info, transport with seek bar, and volume
 * with view buttons, and updates them from a frame. The constructor builds each group once and
 * keeps pointers to the widgets that change; sync() then pushes new values into them. Presses
 * leave through commands_, and the handlers here do not touch a widget: the result appears when a
 * later sync() brings a changed frame. Looks and texts that depend on state or language are
 * therefore set in sync(), while fixed icons and sizes are set in the build functions.
 */
#include "ui/now_playing/player_bar.h"

#include "app/file_size.h"
#include "ui/icons.h"
#include "ui/kit/icon.h"
#include "ui/kit/pressable.h"
#include "ui/kit/text_line.h"
#include "ui/now_playing/cover_cache.h"
#include "ui/now_playing/icon_text_button.h"
#include "ui/now_playing/mini_vinyl.h"
#include "ui/now_playing/playback_values.h"
#include "ui/now_playing/press_bar.h"
#include "ui/now_playing/progress_row.h"
#include "ui/now_playing/transport_row.h"
#include "ui/theme.h"

#include <algorithm>
#include <iterator>

namespace larkhome::ui::now_playing {
namespace {

namespace c = theme::color;
using app::IconName;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Same order as the now-playing view's ids, since both are copied by position into
// TransportStyle::ids.
constexpr const char* kTransportIds[] = {"btn-shuffle", "btn-audio-prev", "btn-audio-toggle",
                                         "btn-audio-next", "btn-loop"};

std::uint32_t subtitle_colour(SubtitleKind kind) {
    // No default case, so compilers can warn when a new kind is not listed; the return after the
    // switch covers a value outside the enum.
    switch (kind) {
        case SubtitleKind::Loading: return c::kAccent;
        case SubtitleKind::Failure: return c::kDanger;
        case SubtitleKind::Track:
        case SubtitleKind::Idle: return c::kMuted;
    }
    return c::kMuted;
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
    // Fixed so that a long title cannot push the centre aside: less the 42 px record and the 12 px
    // gap, 226 px remain for the two lines.
    info->setFixedWidth(280);
    // The whole group is the press target; the record lets mouse events through to it.
    info->on_press([this] { call(commands_.open_now_playing); });
    vinyl_ = new MiniVinyl(info);
    info->add(vinyl_);
    auto* column = new kit::Box(kit::Axis::Column, info);
    kit::BoxStyle cs;
    cs.gap = 3;
    column->set_style(cs);
    // Presses on the lines reach the track info; a shortened line shows its whole text when
    // the pointer rests on it (a failure message is often longer than the bar).
    title_ = new kit::TextLine(column);
    title_->setObjectName(QStringLiteral("player-title"));
    title_->set_font_spec(14, 600);
    title_->set_color(c::kText);
    subtitle_ = new kit::TextLine(column);
    subtitle_->setObjectName(QStringLiteral("player-subtitle"));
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

    TransportStyle ts;
    // Copies pointers, not characters; the ids are string literals and live as long as the
    // program.
    std::copy(std::begin(kTransportIds), std::end(kTransportIds), ts.ids);
    ts.gap = 12;
    ts.toggle_padding = kit::Edges::xy(8, 4);
    ts.toggle_radius = 6;
    ts.toggle_gap = 4;
    ts.toggle_on = {c::kAccent, c::kAccentSoft, std::nullopt, 600};
    ts.toggle_off = {c::kMuted, c::kSurface, std::nullopt, 400};
    ts.step_padding = kit::Edges::xy(8, 5);
    ts.step_radius = 6;
    ts.step = {c::kText, std::nullopt, c::kNeutral, 400};
    ts.play_size = 34;
    ts.play_icon = 16;
    ts.play = {c::kSurface, c::kAccent, std::nullopt, 400};
    transport_ = new TransportRow(ts, commands_, centre);
    centre->box_layout()->addStretch(1);
    centre->add(transport_, 0, Qt::AlignHCenter);
    seek_ = new ProgressRow("seek-bar-track", 16, {4, c::kBorder, c::kAccent}, commands_.seek_to, centre);
    centre->add(seek_);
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
    // Takes the spare width on the left, so the controls keep to the right edge.
    right->add_stretch(1);
    // Gap and text size are 0 because this button has an icon alone; sync() picks the icon from
    // the muted state.
    mute_ = new IconTextButton("btn-mute", kit::Edges::xy(7, 5), 6, 0, 15, 0);
    mute_->on_press([this] { call(commands_.toggle_mute); });
    volume_ = new PressBar("volume-bar", 16, {4, c::kNeutral, c::kAccent}, right);
    volume_->setFixedWidth(72);
    // The new fraction is handed on as it is; sync() sets the bar's fill from the snapshot.
    volume_->on_press([this](float f) { call(commands_.set_volume, f); });
    drawer_ = new IconTextButton("btn-toggle-lyrics", kit::Edges::xy(9, 6), 8, 5, 14, 12);
    drawer_->set_icon(icon_asset(IconName::ListMusic));
    drawer_->on_press([this] { call(commands_.toggle_drawer); });
    expand_ = new IconTextButton("btn-expand-np", kit::Edges::xy(10, 6), 8, 5, 14, 12);
    expand_->set_icon(icon_asset(IconName::Disc));
    // This look does not depend on state, so it is set once; drawer_ gets its look in sync().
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
    // Cheap to repeat for each frame: the record ignores an angle or picture equal to the one it
    // has.
    vinyl_->set_cover(covers_.image(snap.cover));
    title_->set_text(q(title_text(snap)));
    const Subtitle sub = subtitle(snap, f.is_zh, SubtitlePlace::PlayerBar, &app::format_file_size);
    subtitle_->set_text(q(sub.text));
    // Text and colour come from the same Subtitle, so a failure message cannot appear in a track's
    // colour.
    subtitle_->set_color(subtitle_colour(sub.kind));

    transport_->sync(snap, f.is_zh);
    seek_->sync(snap);

    mute_->set_icon(icon_asset(snap.muted ? IconName::VolumeX : IconName::Volume2));
    mute_->set_look({snap.muted ? c::kDanger : c::kSecondary, c::kNeutral, std::nullopt, 400});
    // A muted snapshot with volume 0.6 shows an empty bar; the same volume unmuted fills 60% of
    // it.
    volume_->set_fraction(volume_fraction(snap.volume, snap.muted));

    drawer_->set_look(f.lyrics_drawer_open ? ButtonLook{c::kSurface, c::kAccent, std::nullopt, 500}
                                           : ButtonLook{c::kSecondary, c::kNeutral, std::nullopt, 500});
    drawer_->set_text(f.is_zh ? QStringLiteral("队列") : QStringLiteral("Queue"));
    expand_->set_text(f.is_zh ? QStringLiteral("黑胶页") : QStringLiteral("Vinyl Player"));
}

}  // namespace larkhome::ui::now_playing
