/*
 * Builds the buttons once from the style and wires them to the player commands; sync then writes
 * whatever depends on the playback snapshot or the language. The toggles' looks, the play icon and
 * the labels are set only there, so the row needs a sync before it is first shown. A press just
 * calls its command, and its effect appears with the next sync.
 */
#include "ui/now_playing/transport_row.h"

#include "ui/icons.h"

namespace larkhome::ui::now_playing {
namespace {

using app::IconName;

// A press calls the command when it is bound.
std::function<void()> calling(std::function<void()> f) {
    // The closure owns a copy of the command, so the row needs no PlayerCommands after
    // construction. Calling an empty std::function would throw, hence the test.
    return [f = std::move(f)] {
        if (f) f();
    };
}

QString pick(bool zh, const char* zh_text, const char* en_text) {
    return QString::fromUtf8(zh ? zh_text : en_text);
}

}  // namespace

TransportRow::TransportRow(const TransportStyle& s, const PlayerCommands& commands, QWidget* parent)
    : kit::Box(kit::Axis::Row, parent), style_(s) {
    kit::BoxStyle bs;
    bs.gap = s.gap;
    set_style(bs);
    // Without step labels, previous and next get text size 0, as the play button does, although
    // sync still hands them their words.
    const int step_text = s.step_labels ? 12 : 0;
    shuffle_ = new IconTextButton(s.ids[0], s.toggle_padding, s.toggle_radius, s.toggle_gap, 14, 12);
    prev_ = new IconTextButton(s.ids[1], s.step_padding, s.step_radius, 5, s.step_icon, step_text);
    // A radius of half the side makes the square button round: 34 gives 17.
    play_ = new IconTextButton(s.ids[2], {}, s.play_size / 2, 0, s.play_icon, 0);
    next_ = new IconTextButton(s.ids[3], s.step_padding, s.step_radius, 5, s.step_icon, step_text,
                               LabelSide::BeforeIcon);
    loop_ = new IconTextButton(s.ids[4], s.toggle_padding, s.toggle_radius, s.toggle_gap, 14, 12);
    shuffle_->set_icon(icon_asset(IconName::Shuffle));
    prev_->set_icon(icon_asset(IconName::SkipBack));
    next_->set_icon(icon_asset(IconName::SkipForward));
    loop_->set_icon(icon_asset(IconName::Repeat));
    prev_->set_look(s.step);
    next_->set_look(s.step);
    play_->setFixedSize(s.play_size, s.play_size);
    play_->box_layout()->setAlignment(Qt::AlignCenter);
    play_->set_look(s.play);
    shuffle_->on_press(calling(commands.toggle_shuffle));
    prev_->on_press(calling(commands.prev));
    play_->on_press(calling(commands.toggle_play));
    next_->on_press(calling(commands.next));
    loop_->on_press(calling(commands.toggle_loop));
    for (IconTextButton* b : {shuffle_, prev_, play_, next_, loop_}) add(b);
}

void TransportRow::sync(const audio::AudioSnapshot& snap, bool zh) {
    shuffle_->set_look(snap.shuffle ? style_.toggle_on : style_.toggle_off);
    shuffle_->set_text(pick(zh, "随机", "Shuffle"));
    loop_->set_look(snap.repeat_one ? style_.toggle_on : style_.toggle_off);
    loop_->set_text(pick(zh, "循环", "Repeat"));
    prev_->set_text(pick(zh, "上一曲", "Prev"));
    next_->set_text(pick(zh, "下一曲", "Next"));
    play_->set_icon(icon_asset(snap.is_playing ? IconName::Pause : IconName::Play));
    // Starts from the button's current style so that only the padding changes. It is rewritten on
    // every sync because pause must take back the 2 px given to the play triangle.
    kit::BoxStyle ps = play_->style();
    ps.padding = kit::Edges{snap.is_playing ? 0 : 2, 0, 0, 0};
    play_->set_style(ps);
}

}  // namespace larkhome::ui::now_playing
