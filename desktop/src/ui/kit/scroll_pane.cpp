/*
 * Keeps a vertical scroll position through hiding and relayout. scroll_to stores a request, and
 * apply carries it out once the pane is visible and the bar's range reaches far enough; until then
 * the request stays open and is tried again on show and on range changes. The content's minimum
 * height follows its layout's height for the viewport's width, which in turn sets that range.
 */
#include "ui/kit/scroll_pane.h"

#include <QEvent>
#include <QLayout>
#include <QScrollBar>

#include <algorithm>

namespace larkhome::ui::kit {

namespace {

QString thin_bar_style(bool idle) {
    return QStringLiteral(
               "QScrollBar:vertical { width: %1px; background: transparent; margin: 0; border: none; }"
               "QScrollBar::handle:vertical { background: %2; border-radius: 4px; min-height: 32px; }"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
        .arg(kScrollBarWidth)
        .arg(idle ? QStringLiteral("transparent") : QStringLiteral("#CBD5E1"));
}

}  // namespace

void use_thin_scroll_bar(QAbstractScrollArea* area) {
    // Always on, so the viewport keeps its width when the content starts to overflow and wrapped
    // lines do not move; an idle bar only has its handle made transparent.
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QScrollBar* bar = area->verticalScrollBar();
    const auto restyle = [bar] {
        const bool idle = bar->maximum() <= bar->minimum();
        const QString style = thin_bar_style(idle);
        if (bar->styleSheet() != style) bar->setStyleSheet(style);
    };
    QObject::connect(bar, &QScrollBar::rangeChanged, bar, restyle);
    restyle();
}

ScrollPane::ScrollPane(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    use_thin_scroll_bar(this);
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    // The content's height is known only after layout: a kept request waits for it.
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { apply(); });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) {
        if (isVisible()) kept_offset_ = v;
    });
}

void ScrollPane::set_content(QWidget* content) {
    setWidget(content);
    // setWidget turns the content's background fill on, so this has to come after it.
    content->setAutoFillBackground(false);
    content->installEventFilter(this);
    fit_content_height();
}

void ScrollPane::fit_content_height() {
    QWidget* content = widget();
    QLayout* layout = content ? content->layout() : nullptr;
    if (!layout || !layout->hasHeightForWidth()) return;
    const int height = layout->totalHeightForWidth(viewport()->width());
    if (content->minimumHeight() != height) content->setMinimumHeight(height);
}

void ScrollPane::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // A new width can change how many lines the content wraps to, and so its height.
    fit_content_height();
}

bool ScrollPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) fit_content_height();
    return QScrollArea::eventFilter(watched, event);
}

void ScrollPane::scroll_to(int y, int height, ScrollAlign align) {
    // Replaces a request still open, so the last call wins, also while the pane is hidden.
    pending_ = Request{y, height, align};
    apply();
}

int ScrollPane::offset() const { return isVisible() ? verticalScrollBar()->value() : kept_offset_; }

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
    // With y 600, height 100 and a view of 400 the target is 450, which leaves 150 above and below
    // the item.
    if (r.align == ScrollAlign::Center) target = r.y + r.height / 2 - view / 2;
    if (r.align == ScrollAlign::Nearest) {
        // Moves as little as possible: from top 200 with a view of 400, an item at 580 of height
        // 50 ends at 630, so the target is 230. An item already fully in view leaves the bar where
        // it is.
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
    // offset() answers from this value while the pane is hidden, and the next show scrolls back to
    // it if no request is open.
    kept_offset_ = verticalScrollBar()->value();
    QScrollArea::hideEvent(event);
}

}  // namespace larkhome::ui::kit
