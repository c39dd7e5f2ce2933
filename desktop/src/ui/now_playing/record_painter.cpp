/*
 * Draws the record's shapes by turning lists of points into QPainter paths. The segment circles
 * and arcs are wrapped in a temporary Shape and sent through paint_shape, so the rules for
 * unusable points and stroke widths sit in one place. paint_bordered_circle stands apart: it draws
 * a real ellipse and leaves its pen and brush set on the painter, which the path calls do not.
 */
#include "ui/now_playing/record_painter.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <cmath>

namespace larkhome::ui::now_playing {
namespace {

void paint_shape(QPainter& p, const Shape& s) {
    if (s.points.size() < 2) return;
    QPainterPath path;
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        const PointF pt = s.points[i];
        if (!std::isfinite(pt.x) || !std::isfinite(pt.y)) return;  // unbuildable: skip this one
        if (i == 0)
            path.moveTo(pt.x, pt.y);
        else
            path.lineTo(pt.x, pt.y);
    }
    if (s.paint == Paint::Fill) {
        p.fillPath(path, to_qcolor(s.colour));
        return;
    }
    QPen pen(to_qcolor(s.colour));
    // Width 0 is Qt's cosmetic pen, so a negative or non-finite width still gives a hairline one
    // pixel wide, not an invisible stroke.
    pen.setWidthF(std::isfinite(s.stroke_width) ? std::max(0.0f, s.stroke_width) : 0.0f);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.strokePath(path, pen);
}

}  // namespace

QColor to_qcolor(Rgba c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }

void paint_bordered_circle(QPainter& p, QPointF c, qreal d, qreal border_width, const QColor& fill,
                           const QColor& border) {
    const QRectF outer(c.x() - d / 2, c.y() - d / 2, d, d);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(outer);
    if (border_width <= 0) return;
    QPen pen(border);
    pen.setWidthF(border_width);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // A pen straddles its outline, so the ellipse shrinks by half the border to keep the stroke
    // inside. With d 108 and border 2 the outline has radius 53 and the stroke covers 52 to 54.
    const qreal h = border_width / 2;
    p.drawEllipse(outer.adjusted(h, h, -h, -h));
}

void paint_shapes(QPainter& p, std::span<const Shape> shapes) {
    for (const Shape& s : shapes) paint_shape(p, s);
}

void paint_filled_circle(QPainter& p, float cx, float cy, float r, Rgba colour, std::size_t segments) {
    paint_shape(p, {circle_points(cx, cy, r, segments), Paint::Fill, 0, colour});
}

void paint_stroke_circle(QPainter& p, float cx, float cy, float r, float stroke_width, Rgba colour,
                         std::size_t segments) {
    paint_shape(p, {circle_points(cx, cy, r, segments), Paint::Stroke, stroke_width, colour});
}

void paint_arc(QPainter& p, float cx, float cy, float r, float start_deg, float sweep_deg, float stroke_width,
               Rgba colour, std::size_t segments) {
    paint_shape(p,
                {arc_points(cx, cy, r, start_deg, sweep_deg, segments), Paint::Stroke, stroke_width, colour});
}

}  // namespace larkhome::ui::now_playing
