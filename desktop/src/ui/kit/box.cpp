/*
 * Keeps a widget's layout and painting in step with one BoxStyle: set_style turns padding, borders
 * and gap into layout margins and spacing, and paintEvent draws the fill and borders from the same
 * values. The enter and leave handlers only track the pointer, which decides between the normal
 * and the hover fill.
 */
#include "ui/kit/box.h"

#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace larkhome::ui::kit {

QBoxLayout* flat_layout(QWidget* owner, Axis axis) {
    auto* layout =
        new QBoxLayout(axis == Axis::Row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, owner);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

Box::Box(Axis axis, QWidget* parent) : QWidget(parent), axis_(axis), layout_(flat_layout(this, axis)) {}

void Box::set_style(const BoxStyle& style) {
    // Lets callers set the style on every sync at no cost when nothing has changed.
    if (style == style_) return;
    const bool hover_changed = style.hover_background != style_.hover_background;
    style_ = style;
    if (hover_changed) setAttribute(Qt::WA_Hover, style_.hover_background.has_value());
    apply_margins();
    layout_->setSpacing(style_.gap);
    update();
}

// Border widths are added to the padding so that children never cover the border: padding 11 with
// a border of 1 gives a margin of 12.
void Box::apply_margins() {
    layout_->setContentsMargins(
        style_.padding.left + style_.left.width, style_.padding.top + style_.top.width,
        style_.padding.right + style_.right.width, style_.padding.bottom + style_.bottom.width);
}

void Box::add(QWidget* child, int stretch, Qt::Alignment align) {
    // Only a row without an explicit alignment is centred; in a column an empty alignment lets the
    // child fill its cell.
    if (!align && axis_ == Axis::Row) align = Qt::AlignVCenter;
    layout_->addWidget(child, stretch, align);
}

void Box::add_stretch(int stretch) { layout_->addStretch(stretch); }

void Box::paintEvent(QPaintEvent*) {
    std::optional<std::uint32_t> fill = style_.background;
    if (hovered_ && style_.hover_background) fill = style_.hover_background;
    // Compares colours as well as widths; four equal widths in different colours are drawn as
    // single sides.
    const bool uniform =
        style_.left == style_.top && style_.top == style_.right && style_.right == style_.bottom;
    if (!fill && style_.left.width == 0 && style_.top.width == 0 && style_.right.width == 0 &&
        style_.bottom.width == 0)
        return;

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, style_.radius > 0);
    const QRectF r = rect();
    // Capped at half the shorter side, so a radius of 99 on a 60 by 20 box becomes 10, a full pill
    // end.
    const qreal radius = std::min<qreal>(style_.radius, std::min(r.width(), r.height()) / 2);

    if (uniform && style_.left.width > 0) {
        // One rounded outline: fill the outer shape with the border colour, then the inner one.
        const qreal w = style_.left.width;
        QPainterPath outer;
        outer.addRoundedRect(r, radius, radius);
        p.fillPath(outer, theme::rgb(style_.left.color));
        if (fill) {
            QPainterPath inner;
            // The inner radius shrinks by the border width, 8 becoming 7 for a border of 1, which
            // keeps the ring equally thick around the corners.
            const qreal ir = std::max<qreal>(0, radius - w);
            inner.addRoundedRect(r.adjusted(w, w, -w, -w), ir, ir);
            p.fillPath(inner, theme::rgb(*fill));
        }
        return;
    }
    if (fill) {
        QPainterPath path;
        path.addRoundedRect(r, radius, radius);
        p.fillPath(path, theme::rgb(*fill));
    }
    // Single sides (a sidebar's right edge, a bar's bottom line) are straight lines.
    p.setRenderHint(QPainter::Antialiasing, false);
    const int w = width(), h = height();
    // Where sides meet, the later one covers the corner: top over left, right over top, bottom
    // over both uprights.
    if (style_.left.width) p.fillRect(0, 0, style_.left.width, h, theme::rgb(style_.left.color));
    if (style_.top.width) p.fillRect(0, 0, w, style_.top.width, theme::rgb(style_.top.color));
    if (style_.right.width)
        p.fillRect(w - style_.right.width, 0, style_.right.width, h, theme::rgb(style_.right.color));
    if (style_.bottom.width)
        p.fillRect(0, h - style_.bottom.width, w, style_.bottom.width, theme::rgb(style_.bottom.color));
}

void Box::enterEvent(QEnterEvent* event) {
    // Tracked even without a hover colour, so one set while the pointer is inside shows at once.
    hovered_ = true;
    if (style_.hover_background) update();
    QWidget::enterEvent(event);
}

void Box::leaveEvent(QEvent* event) {
    hovered_ = false;
    if (style_.hover_background) update();
    QWidget::leaveEvent(event);
}

}  // namespace larkhome::ui::kit
