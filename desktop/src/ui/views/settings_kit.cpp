/*
 * Implements the text, row, card and button pieces that the settings-style views share. WrapText
 * leaves wrapping and height to QLabel, and paints by itself only when moving a few characters
 * down avoids a very short last line. SplitRow measures its two parts on each resize or layout
 * request and switches between a row and a column. The setters of WrapText skip unchanged values,
 * so a view can call them on every frame.
 */
#include "ui/views/settings_kit.h"

#include "ui/kit/text_line.h"
#include "ui/theme.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace larkhome::ui::views {

namespace c = theme::color;

WrapText::WrapText(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setForegroundRole(QPalette::WindowText);  // also inside a scroll area's viewport
    // The members start at values that differ from these (all bits set, -1), so this call and the
    // next get past the early returns and are applied.
    set_color(c::kText);
    set_font_spec(12);
}

void WrapText::set_text(const QString& text) {
    if (text != QLabel::text()) setText(text);
}

void WrapText::set_color(std::uint32_t rgb) {
    if (rgb == color_) return;
    color_ = rgb;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, theme::rgb(rgb));
    setPalette(p);
}

void WrapText::set_font_spec(int pixel_size, int weight) {
    if (pixel_size == pixel_size_ && weight == weight_) return;
    pixel_size_ = pixel_size;
    weight_ = weight;
    setFont(theme::font(pixel_size, weight));
}

namespace {

// Breaks `layout` into lines of `width`, line `narrow` `cut` pixels shorter; returns the lines.
int break_lines(QTextLayout& layout, qreal width, int narrow, qreal cut) {
    // Drops the lines of an earlier pass, since lay_out breaks the same layout several times.
    layout.clearLayout();
    layout.beginLayout();
    qreal y = 0;
    int n = 0;
    for (;; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // Lines count from 0, so a `narrow` of -1 matches none and gives the plain breaking.
        line.setLineWidth(n == narrow ? width - cut : width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return n;
}

int visible_length(const QTextLayout& layout, int line) {
    const QTextLine l = layout.lineAt(line);
    // A space at the break belongs to the line but is not seen, so "ab " counts as 2.
    return int(layout.text().mid(l.textStart(), l.textLength()).trimmed().size());
}

}  // namespace

// Breaks the text plainly first. If the last of several lines has fewer than 3 visible characters,
// it shortens the line before it in steps of one average character width, up to 6 steps, until
// enough text has moved down. A text of one line has no line to take from and is left alone.
bool WrapText::lay_out(QTextLayout& layout, int width) const {
    layout.setText(text());
    layout.setFont(font());
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    const int lines = break_lines(layout, width, -1, 0);
    if (lines < 2 || visible_length(layout, lines - 1) >= kMinLastLine) return false;
    const qreal step = QFontMetricsF(font()).averageCharWidth();
    for (int k = 1; k <= 2 * kMinLastLine; ++k) {
        // Another line count would no longer fit the height QLabel computed, and a larger cut
        // would not help, so the search ends.
        if (break_lines(layout, width, lines - 2, k * step) != lines) break;
        if (visible_length(layout, lines - 1) >= kMinLastLine) return true;
    }
    // Back to the plain breaking, so that painted_lines also measures what QLabel paints when
    // false is returned.
    break_lines(layout, width, -1, 0);
    return false;
}

std::vector<int> WrapText::painted_lines() const {
    QTextLayout layout;
    lay_out(layout, contentsRect().width());
    std::vector<int> lengths;
    lengths.reserve(static_cast<std::size_t>(layout.lineCount()));
    for (int i = 0; i < layout.lineCount(); ++i) lengths.push_back(visible_length(layout, i));
    return lengths;
}

void WrapText::paintEvent(QPaintEvent* event) {
    const QRect box = contentsRect();
    QTextLayout layout;
    // Empty text and text that is not left-aligned go to QLabel, because lay_out works with left
    // alignment only.
    if (text().isEmpty() || !(alignment() & Qt::AlignLeft) || !lay_out(layout, box.width())) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    const qreal height = layout.boundingRect().height();
    // QRect::bottom() is the last row inside the box, hence the + 1. Without a top or bottom flag
    // the text is centred: 32 pixels of text in a box of 40 start 4 below its top.
    const qreal top = alignment() & Qt::AlignTop      ? box.top()
                      : alignment() & Qt::AlignBottom ? box.bottom() + 1 - height
                                                      : box.top() + (box.height() - height) / 2;
    layout.draw(&p, QPointF(box.left(), top));
}

SplitRow::SplitRow(QWidget* lead, QWidget* trail, int lead_room, QWidget* parent)
    : kit::Box(kit::Axis::Row, parent), lead_(lead), trail_(trail), lead_room_(lead_room) {
    // The stretch gives spare width to the leading part, which pushes the trailing one to the far
    // end.
    add(lead, 1);
    add(trail);
}

void SplitRow::resizeEvent(QResizeEvent* event) {
    kit::Box::resizeEvent(event);
    fit();
}

bool SplitRow::event(QEvent* event) {
    // The base class goes first, so fit() runs after the box has dealt with the event.
    const bool handled = kit::Box::event(event);
    if (event->type() == QEvent::LayoutRequest) fit();  // new texts, new widths
    return handled;
}

void SplitRow::fit() {
    // The gap is read only while the parts are side by side. The width test uses this row gap in
    // both states, not the 6 pixels of the stack, so the same width gives the same answer either
    // way.
    if (!stacked_) row_gap_ = style().gap;
    const int lead =
        lead_room_ >= 0 ? std::min(lead_room_, lead_->sizeHint().width()) : lead_->sizeHint().width();
    const int trail = trail_->isHidden() ? 0 : trail_->sizeHint().width();
    const QMargins m = box_layout()->contentsMargins();
    // With margins of 18, a leading part of 260, a gap of 12 and a trailing part of 200, the row
    // needs 508 pixels: at 508 it stays a row, at 507 it stacks.
    const bool stacked = width() < m.left() + lead + row_gap_ + trail + m.right();
    // The changes below can cause another layout request, which comes back here through event();
    // this return ends that round.
    if (stacked == stacked_) return;
    stacked_ = stacked;
    box_layout()->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    // Without an alignment the part fills the width of the column, which gives wrapping content
    // the whole line.
    box_layout()->setAlignment(lead_, stacked ? Qt::Alignment{} : Qt::AlignVCenter);
    box_layout()->setAlignment(trail_, stacked ? Qt::Alignment{} : Qt::AlignVCenter);
    box_layout()->setSpacing(stacked ? 6 : row_gap_);
}

kit::BoxStyle card_style() {
    auto s = kit::BoxStyle().with_padding(kit::Edges::all(18)).with_radius(14).with_background(c::kSurface);
    s.border_all(1, c::kBorder);
    return s;
}

CenteredButton::CenteredButton(const char* object_name, QWidget* parent)
    : kit::Pressable(kit::Axis::Row, parent) {
    setObjectName(QString::fromLatin1(object_name));
    label_ = new kit::TextLine;
    label_->set_shrinkable(false);
    // Equal stretches on both sides keep the label in the middle at any button width.
    add_stretch();
    add(label_);
    add_stretch();
}

void CenteredButton::set_label(const QString& text, int pixel_size, int weight, std::uint32_t rgb) {
    label_->set_text(text);
    label_->set_font_spec(pixel_size, weight);
    label_->set_color(rgb);
}

}  // namespace larkhome::ui::views
