#pragma once
// Paints the record shapes of record_geometry.h with QPainter: the three
// segment painters shared by the small record and the turntable.

#include "ui/now_playing/record_geometry.h"

#include <QColor>
#include <QPointF>

#include <span>

class QPainter;

namespace larkhome::ui::now_playing {

// Fills or strokes each shape in order. A shape with fewer than two points or
// a point that is not finite is skipped; the others are still painted.
void paint_shapes(QPainter& p, std::span<const Shape> shapes);

QColor to_qcolor(Rgba c);
// 0xRRGGBB at an alpha byte as a QColor.
inline QColor qcolor(std::uint32_t hex, std::uint8_t alpha = 0xFF) { return to_qcolor(rgba(hex, alpha)); }

// A true circle of diameter `d` centred on `c` with a border of width
// `border_width` drawn inside it (the box-with-border look of the labels).
void paint_bordered_circle(QPainter& p, QPointF c, qreal d, qreal border_width, const QColor& fill,
                           const QColor& border);

void paint_filled_circle(QPainter& p, float cx, float cy, float r, Rgba colour, std::size_t segments);
void paint_stroke_circle(QPainter& p, float cx, float cy, float r, float stroke_width, Rgba colour,
                         std::size_t segments);
void paint_arc(QPainter& p, float cx, float cy, float r, float start_deg, float sweep_deg, float stroke_width,
               Rgba colour, std::size_t segments);

}  // namespace larkhome::ui::now_playing
