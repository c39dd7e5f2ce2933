#include "ui/kit/scroll_pane.h"

#include <QScrollBar>

#include <algorithm>

namespace larkhome::ui::kit {

ScrollPane::ScrollPane(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    // The content's height is known only after layout: a kept request waits for it.
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { apply(); });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) {
        if (isVisible()) kept_offset_ = v;
    });
}

void ScrollPane::scroll_to(int y, int height, ScrollAlign align) {
    pending_ = Request{y, height, align};
    apply();
}

int ScrollPane::offset() const {
    return isVisible() ? verticalScrollBar()->value() : kept_offset_;
}

void ScrollPane::apply() {
    if (!isVisible()) return;
    QScrollBar* bar = verticalScrollBar();
    if (!pending_) {
        bar->setValue(kept_offset_);
        return;
    }
    const int view = viewport()->height();
    const Request r = *pending_;
    int target = r.y;
    if (r.align == ScrollAlign::Center) target = r.y + r.height / 2 - view / 2;
    if (r.align == ScrollAlign::Nearest) {
        const int top = bar->value();
        target = r.y < top ? r.y : (r.y + r.height > top + view ? r.y + r.height - view : top);
    }
    target = std::max(0, target);
    if (target > bar->maximum()) {
        // Not laid out far enough yet: go as far as possible and keep the request.
        bar->setValue(bar->maximum());
        kept_offset_ = bar->value();
        return;
    }
    bar->setValue(target);
    kept_offset_ = bar->value();
    pending_.reset();
}

void ScrollPane::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    apply();
}

void ScrollPane::hideEvent(QHideEvent* event) {
    kept_offset_ = verticalScrollBar()->value();
    QScrollArea::hideEvent(event);
}

}  // namespace larkhome::ui::kit
