/*
 * Lays items out from left to right at their size hints and starts a new line when the next one
 * does not fit. One routine, run, does both jobs: heightForWidth calls it to measure and
 * setGeometry to place, so the promised height and the real arrangement cannot drift apart.
 */
#include "ui/kit/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace larkhome::ui::kit {

FlowLayout::FlowLayout(QWidget* parent, int h_gap, int v_gap)
    : QLayout(parent), h_gap_(h_gap), v_gap_(v_gap) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::set_gaps(int h_gap, int v_gap) {
    h_gap_ = h_gap;
    v_gap_ = v_gap;
    invalidate();
}

// Unlike the destructor, this deletes the widgets along with their layout items; an item without a
// widget gives null, which delete ignores.
void FlowLayout::clear() {
    while (QLayoutItem* item = takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

int FlowLayout::heightForWidth(int width) const { return run(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
    // As narrow as the widest item; the height then follows heightForWidth.
    QSize size;
    // A narrower width would cut off the widest item, since a line holds at least one.
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const { return minimumSize(); }

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    run(rect, true);
}

int FlowLayout::run(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int line_height = 0;
    bool line_empty = true;
    for (QLayoutItem* item : items_) {
        // Items of hidden widgets are empty and take neither space nor gap.
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        // QRect::right() is x + width - 1, hence the + 1. In a width of 100 with a gap of 10, two
        // items of 45 end exactly at 100 and share a line; a third wraps. The first item never
        // wraps, however wide it is.
        if (!line_empty && x + hint.width() > area.right() + 1) {
            x = area.x();
            y += line_height + v_gap_;
            line_height = 0;
        }
        if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + h_gap_;
        line_height = std::max(line_height, hint.height());
        line_empty = false;
    }
    const QMargins m = contentsMargins();
    // y already includes the top margin, so that is added only when nothing was placed. Two lines
    // of 20 with a gap of 8 and no margins give 48.
    return (line_empty ? 0 : y + line_height - rect.y()) + m.bottom() + (line_empty ? m.top() : 0);
}

}  // namespace larkhome::ui::kit
