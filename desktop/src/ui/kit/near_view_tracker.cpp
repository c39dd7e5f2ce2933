#include "ui/kit/near_view_tracker.h"

#include "ui/kit/image_view.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QScrollBar>

namespace larkhome::ui::kit {

bool near_view(const QRect& item, const QSize& viewport) {
    const int w = viewport.width(), h = viewport.height();
    if (w <= 0 || h <= 0) return false;
    return QRect(-w, -h, 3 * w, 3 * h).intersects(item);
}

namespace {
// The viewport of the innermost scroll area holding `widget`, and its child that holds `widget`
// (the scrolled content).
std::pair<QWidget*, QWidget*> viewport_of(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        QWidget* p = w->parentWidget();
        if (!p) break;
        auto* area = qobject_cast<QAbstractScrollArea*>(p->parentWidget());
        if (area && area->viewport() == p) return {p, w};
    }
    return {nullptr, nullptr};
}
}  // namespace

NearViewTracker* NearViewTracker::of(QWidget* widget) {
    const auto [viewport, content] = viewport_of(widget);
    if (!viewport) return nullptr;
    auto* tracker = viewport->findChild<NearViewTracker*>(QString(), Qt::FindDirectChildrenOnly);
    if (!tracker)
        tracker = new NearViewTracker(qobject_cast<QAbstractScrollArea*>(viewport->parentWidget()), viewport);
    if (!tracker->watched_.contains(content)) {
        // Content that grows or shrinks moves tiles in and out of the region without scrolling.
        tracker->watched_.insert(content);
        content->installEventFilter(tracker);
        connect(content, &QObject::destroyed, tracker,
                [tracker](QObject* gone) { tracker->watched_.remove(gone); });
    }
    return tracker;
}

NearViewTracker::NearViewTracker(QAbstractScrollArea* area, QWidget* viewport)
    : QObject(viewport), viewport_(viewport) {
    viewport_->installEventFilter(this);
    // The area moves its content in its own slot, connected before this one: positions are
    // current here, and tiles scrolling in are asked for before the next paint.
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, &NearViewTracker::update_all);
    connect(area->horizontalScrollBar(), &QScrollBar::valueChanged, this, &NearViewTracker::update_all);
}

void NearViewTracker::add(ImageView* view) {
    views_.insert(view);
    // A view is shown before its layout places it: decide again once the layout has run.
    schedule();
}

void NearViewTracker::remove(ImageView* view) { views_.remove(view); }

bool NearViewTracker::is_near(const QWidget* widget) const {
    if (!viewport_->isAncestorOf(widget)) return true;
    return near_view(QRect(widget->mapTo(viewport_, QPoint(0, 0)), widget->size()), viewport_->size());
}

bool NearViewTracker::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show) schedule();
    return QObject::eventFilter(watched, event);
}

void NearViewTracker::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            scheduled_ = false;
            update_all();
        },
        Qt::QueuedConnection);
}

void NearViewTracker::update_all() {
    // A copy (shared, not copied unless changed): a view may leave the set from set_near's signals.
    const QSet<ImageView*> views = views_;
    for (ImageView* view : views)
        if (views_.contains(view)) view->set_near(is_near(view));
}

}  // namespace larkhome::ui::kit
