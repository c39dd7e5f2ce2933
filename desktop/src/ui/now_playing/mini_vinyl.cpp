/*
 * Draws a small record from two pieces of state, an angle and a cover image. Both setters store a
 * changed value and ask Qt for a repaint, so several changes before the next paint cost one.
 * paintEvent() works from back to front inside a circular clip: disc, turned shapes, label, then
 * the outer ring.
 */
#include "ui/now_playing/mini_vinyl.h"

#include "ui/now_playing/cover_cache.h"
#include "ui/now_playing/record_geometry.h"
#include "ui/now_playing/record_painter.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace larkhome::ui::now_playing {
MiniVinyl::MiniVinyl(QWidget* parent) : QWidget(parent) {
    setFixedSize(kSize, kSize);
    setAttribute(Qt::WA_TransparentForMouseEvents);  // presses belong to the track info
}

void MiniVinyl::set_angle(float degrees) {
    const float a = finite_angle(degrees);
    if (a == angle_) return;
    angle_ = a;
    update();
}

void MiniVinyl::set_cover(const QImage& cover) {
    // Equal cache keys mean the same image data, so no pixels are compared; two null images match
    // too.
    if (cover.cacheKey() == cover_.cacheKey()) return;
    cover_ = cover;
    update();
}

void MiniVinyl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(kSize / 2.0, kSize / 2.0);
    // The disc clips everything inside it.
    QPainterPath clip;
    clip.addEllipse(QRectF(0, 0, kSize, kSize));
    p.setClipPath(clip);
    p.fillRect(rect(), qcolor(0x16161A));
    // The canvas is the box inside the 2 px border.
    const auto shapes = mini_vinyl_shapes({2, 2, kSize - 4.0f, kSize - 4.0f}, angle_);
    paint_shapes(p, shapes);
    if (cover_.isNull()) {
        paint_bordered_circle(p, c, 14, 2, qcolor(0x2563EB), qcolor(0x0F172A));
    } else {
        // With the centre at 21 the label spans 12 to 30, and the picture inside its 1 px ring 13
        // to 29.
        const QRectF label(c.x() - 9, c.y() - 9, 18, 18);
        p.save();
        QPainterPath round;
        round.addEllipse(label);
        p.setClipPath(round, Qt::IntersectClip);
        draw_image_covering(p, label.adjusted(1, 1, -1, -1), cover_);
        p.restore();
        paint_bordered_circle(p, c, 18, 1, Qt::transparent, qcolor(0xFFFFFF, 0x44));
        paint_bordered_circle(p, c, 5, 0, qcolor(0x0F172A), Qt::transparent);
    }
    // The record's own 2 px ring, over its content.
    paint_bordered_circle(p, c, kSize, 2, Qt::transparent, qcolor(0x2563EB, 0x59));
}

}  // namespace larkhome::ui::now_playing
