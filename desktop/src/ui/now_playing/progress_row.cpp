/*
 * Places a seek bar between two time labels and refreshes all three from one snapshot in sync().
 * The same call saves the duration that a later press is measured against.
 */
#include "ui/now_playing/progress_row.h"

#include "ui/kit/text_line.h"
#include "ui/now_playing/playback_values.h"
#include "ui/theme.h"

namespace larkhome::ui::now_playing {
namespace {

kit::TextLine* time_label(QWidget* parent, Qt::Alignment align) {
    auto* t = new kit::TextLine(parent);
    t->set_font_spec(12);
    t->set_color(theme::color::kMuted);
    // A fixed width keeps the bar from resizing as the digits change.
    t->setFixedWidth(40);
    t->setAlignment(align | Qt::AlignVCenter);
    t->set_text(QStringLiteral("00:00"));
    return t;
}

}  // namespace

ProgressRow::ProgressRow(const char* bar_id, int bar_height, PressBarLook look,
                         std::function<void(double)> seek_to, QWidget* parent)
    : kit::Box(kit::Axis::Row, parent), seek_to_(std::move(seek_to)) {
    kit::BoxStyle s;
    s.gap = 10;
    set_style(s);
    elapsed_ = time_label(this, Qt::AlignLeft);
    bar_ = new PressBar(bar_id, bar_height, look, this);
    bar_->on_press([this](float f) {
        // The press is dropped when seek_target gives no time or no callback was supplied.
        // Capturing `this` works because the bar is this row's child.
        if (const auto secs = seek_target(f, built_duration_); secs && seek_to_) seek_to_(*secs);
    });
    total_ = time_label(this, Qt::AlignRight);
    add(elapsed_);
    add(bar_, 1);
    add(total_);
}

void ProgressRow::sync(const audio::AudioSnapshot& snap) {
    // Kept for the press handler, so a press is converted with the duration on screen even if
    // playback has changed since.
    built_duration_ = snap.duration_secs;
    elapsed_->set_text(QString::fromStdString(time_text(snap.position_secs)));
    total_->set_text(QString::fromStdString(time_text(snap.duration_secs)));
    bar_->set_fraction(progress_fraction(snap.position_secs, snap.duration_secs));
}

}  // namespace larkhome::ui::now_playing
