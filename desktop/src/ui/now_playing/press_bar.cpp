/*
 * Paints a pill-shaped track filled from the left and turns left presses into fractions. A press
 * does not move the fill itself: it only calls the handler, and the fill moves when the owner next
 * calls set_fraction().
 */
#include "ui/now_playing/press_bar.h"

#include "ui/now_playing/playback_values.h"
#include "ui/theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace larkhome::ui::now_playing {

PressBar::PressBar(const char* id, int height, PressBarLook look, QWidget* parent)
    : QWidget(parent), look_(look) {
    setObjectName(QString::fromLatin1(id));
    setFixedHeight(height);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void PressBar::set_fraction(float fraction) {
    // std::clamp hands not-a-number back unchanged, so non-finite input is turned into 0 first.
    const float f = std::isfinite(fraction) ? std::clamp(fraction, 0.0f, 1.0f) : 0.0f;
    if (f == fraction_) return;
    const int before = fill_width(fraction_, width());
    fraction_ = f;
    // Compares whole pixels, so a step too small to show costs no repaint. The fraction is stored
    // either way, so small steps still add up.
    if (fill_width(fraction_, width()) != before) update();
}

void PressBar::set_look(PressBarLook look) {
    if (look.track == look_.track && look.fill == look_.fill && look.track_height == look_.track_height)
        return;
    look_ = look;
    update();
}

void PressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A track taller than the widget is cut to its height; a 4 px track in a 20 px strip starts at
    // y = 8.
    const int h = std::clamp(look_.track_height, 0, height());
    const QRectF track(0, (height() - h) / 2.0, width(), h);
    QPainterPath pill;
    pill.addRoundedRect(track, h / 2.0, h / 2.0);
    // The fill is a plain rectangle; the clip gives it the track's rounded ends.
    p.setClipPath(pill);
    p.fillRect(track, theme::rgb(look_.track));
    const int w = fill_width(fraction_, width());
    if (w > 0) p.fillRect(QRectF(0, track.y(), w, h), theme::rgb(look_.fill));
}

void PressBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    event->accept();
    const auto f = press_fraction(float(event->position().x()), float(width()));
    if (f && handler_) handler_(*f);
}

}  // namespace larkhome::ui::now_playing
