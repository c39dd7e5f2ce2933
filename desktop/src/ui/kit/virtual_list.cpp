/*
 * Shows a long list through a few row widgets by turning the scroll bar's value into a range of
 * item indices and moving the widgets there. UniformListGeometry does the arithmetic and knows no
 * widgets; VirtualList feeds it the sizes and owns the pool. Changes of size, count or row height
 * go through relayout(), which sets the bar's range, applies a waiting scroll request and then
 * places the rows, while plain scrolling goes straight to place_rows(). The bar's value is the one
 * record of the offset.
 */
#include "ui/kit/virtual_list.h"

#include <QEvent>
#include <QScrollBar>

#include <algorithm>
#include <limits>

namespace larkhome::ui::kit {

namespace {
// Pixels one wheel step moves (Qt multiplies by the desktop's lines per notch).
constexpr int kWheelStep = 24;
}  // namespace

int UniformListGeometry::content_height() const {
    // Computed in 64 bits because the product can pass the int range scroll bars work in:
    // 100,000,000 rows of 40 px make 4,000,000,000, which is cut to 2,147,483,647.
    const long long h = static_cast<long long>(count) * row_height + bottom_padding;
    return static_cast<int>(std::min<long long>(h, std::numeric_limits<int>::max()));
}

int UniformListGeometry::max_offset() const {
    return std::max(0, content_height() - std::max(0, viewport_height));
}

int UniformListGeometry::clamp(long long offset) const {
    return static_cast<int>(std::clamp<long long>(offset, 0, max_offset()));
}

int UniformListGeometry::offset_for(std::size_t index, ScrollAlign align, int current) const {
    if (count == 0) return 0;
    // The empty list has to be handled before this, since count - 1 would wrap around to a huge
    // index.
    index = std::min(index, count - 1);
    const long long top = static_cast<long long>(index) * row_height;
    switch (align) {
        case ScrollAlign::Top: return clamp(top);
        case ScrollAlign::Center: return clamp(top + row_height / 2 - viewport_height / 2);
        case ScrollAlign::Nearest:
            // Ten rows of 40 px in a viewport of 100 at offset 60 show pixels 60 to 160. Item 1
            // starts above that and gives 40, item 4 ends at 200 and gives 200 - 100 = 100, and
            // item 2 (80 to 120) is wholly in view and leaves 60.
            if (top < current) return clamp(top);
            if (top + row_height > static_cast<long long>(current) + viewport_height)
                return clamp(top + row_height - viewport_height);
            return clamp(current);
    }
    return clamp(current);
}

std::pair<std::size_t, std::size_t> UniformListGeometry::visible_range(int offset) const {
    if (count == 0 || viewport_height <= 0 || row_height <= 0) return {0, 0};
    const auto first = static_cast<std::size_t>(std::max(0, offset) / row_height);
    const long long bottom = static_cast<long long>(std::max(0, offset)) + viewport_height;
    // Rounded up so that a row cut by the lower edge counts: rows of 40, offset 30 and a viewport
    // of 100 give first 0 and end (130 + 39) / 40 = 4.
    const auto end = static_cast<std::size_t>((bottom + row_height - 1) / row_height);
    return {std::min(first, count), std::min(end, count)};
}

std::size_t UniformListGeometry::pool_size() const {
    if (viewport_height <= 0 || row_height <= 0) return 0;
    // One more than fills the height, because an offset between rows shows a part of a row at both
    // ends: 100 px with rows of 40 gives 3 + 1 = 4.
    return static_cast<std::size_t>((viewport_height + row_height - 1) / row_height) + 1;
}

VirtualList::VirtualList(QWidget* parent) : QAbstractScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(kWheelStep);
    use_thin_scroll_bar(this);
}

void VirtualList::set_rows(RowFactory factory, RowBinder binder) {
    // Widgets made by the old factory may not suit the new binder, so the pool starts again from
    // nothing.
    for (Slot& s : pool_) delete s.widget;
    pool_.clear();
    factory_ = std::move(factory);
    binder_ = std::move(binder);
    relayout();
}

void VirtualList::set_row_height(int height) {
    geometry_.row_height = std::max(1, height);
    relayout();
}

void VirtualList::set_bottom_padding(int padding) {
    geometry_.bottom_padding = std::max(0, padding);
    relayout();
}

void VirtualList::set_count(std::size_t count) {
    geometry_.count = count;
    // The widgets stay in the pool and only forget their item, so place_rows() sees them as free
    // and binds them again.
    for (Slot& s : pool_) s.index.reset();
    relayout();
}

void VirtualList::rebind_visible() {
    for (Slot& s : pool_) s.index.reset();
    place_rows();
}

void VirtualList::scroll_to(std::size_t index, ScrollAlign align) {
    pending_ = Pending{index, align};
    // Deferred: the item count or the viewport may still change before the next layout.
    if (!relayout_queued_) {
        relayout_queued_ = true;
        // One queued call serves all requests made before it runs, since it reads pending_ only
        // then. It is tied to this object, so Qt drops it if the list is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                relayout_queued_ = false;
                relayout();
            },
            Qt::QueuedConnection);
    }
}

int VirtualList::offset() const { return verticalScrollBar()->value(); }

void VirtualList::set_offset(int offset) { verticalScrollBar()->setValue(geometry_.clamp(offset)); }

std::vector<std::pair<QWidget*, std::size_t>> VirtualList::visible_rows() const {
    std::vector<std::pair<QWidget*, std::size_t>> out;
    for (const Slot& s : pool_)
        if (s.index && !s.widget->isHidden()) out.emplace_back(s.widget, *s.index);
    // Pool order says nothing about item order, because a freed widget takes whichever item came
    // into view.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second < b.second; });
    return out;
}

void VirtualList::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void VirtualList::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    relayout();
}

void VirtualList::scrollContentsBy(int, int) {
    // Setting the range or value inside relayout() can land here before the layout is finished;
    // relayout() places the rows once at its end instead. The signal goes out in both cases.
    if (!in_layout_) place_rows();
    emit offset_changed(offset());
}

bool VirtualList::viewportEvent(QEvent* event) {
    // The viewport paints nothing itself: rows are widgets.
    if (event->type() == QEvent::Paint) return true;
    return QAbstractScrollArea::viewportEvent(event);
}

void VirtualList::relayout() {
    in_layout_ = true;
    // The range comes first: setValue() cuts a target to the bar's current range, so a request for
    // a newly added item would otherwise stop at the old end.
    update_range();
    apply_pending();
    in_layout_ = false;
    place_rows();
}

void VirtualList::update_range() {
    geometry_.viewport_height = viewport()->height();
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(std::max(1, geometry_.viewport_height));
    // If the content got shorter, the bar pulls its value back into the new range, which is what
    // clamps the kept offset.
    bar->setRange(0, geometry_.max_offset());
}

void VirtualList::apply_pending() {
    // The request stays while the list is hidden or has no height; showEvent() and resizeEvent()
    // lead back here.
    if (!pending_ || !isVisible() || geometry_.viewport_height <= 0) return;
    const int target = geometry_.offset_for(pending_->index, pending_->align, offset());
    // Cleared before the bar moves, since a slot on offset_changed may ask for another scroll,
    // which a later reset would lose.
    pending_.reset();
    verticalScrollBar()->setValue(target);
}

void VirtualList::place_rows() {
    if (!factory_ || !binder_) return;
    const int top = offset();
    const auto [first, end] = geometry_.visible_range(top);
    const std::size_t need = end - first;
    // The pool grows only as far as the rows in view need and does not shrink here; after a
    // viewport gets smaller, the spare widgets wait hidden.
    while (pool_.size() < std::min(need, geometry_.pool_size())) {
        QWidget* w = factory_(viewport());
        w->hide();
        pool_.push_back(Slot{w, std::nullopt});
    }
    // Rows whose item is still in view stay bound; the others take the items that came in.
    std::vector<bool> covered(need, false);
    // These pointers into pool_ hold because the vector has finished growing above.
    std::vector<Slot*> free;
    for (Slot& s : pool_) {
        if (s.index && *s.index >= first && *s.index < end)
            covered[*s.index - first] = true;
        else
            free.push_back(&s);
    }
    std::size_t next_free = 0;
    for (std::size_t i = 0; i < need && next_free < free.size(); ++i) {
        if (covered[i]) continue;
        Slot* s = free[next_free++];
        s->index = first + i;
        binder_(s->widget, first + i);
    }
    for (; next_free < free.size(); ++next_free) {
        free[next_free]->index.reset();
        free[next_free]->widget->hide();
    }
    const int width = viewport()->width();
    // Rows that kept their item are moved too, since their position depends on the offset.
    for (Slot& s : pool_) {
        if (!s.index) continue;
        const long long y = static_cast<long long>(*s.index) * geometry_.row_height - top;
        s.widget->setGeometry(0, static_cast<int>(y), width, geometry_.row_height);
        s.widget->show();
    }
}

}  // namespace larkhome::ui::kit
