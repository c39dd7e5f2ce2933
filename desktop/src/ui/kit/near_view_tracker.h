#pragma once
// Which image views of one scroll area lie in or near its visible region. Only those hold a
// decoded picture: a grid paged through thousands of photos would otherwise keep every tile's
// picture alive, far outside the loader's bounded cache. One tracker per scroll area, made on
// first use; it re-checks its views when a scroll bar's value changes and (once per burst)
// when the viewport or the content is resized, never on a timer, so an idle window costs nothing.
#include <QObject>
#include <QRect>
#include <QSet>

class QAbstractScrollArea;
class QWidget;

namespace larkhome::ui::kit {

class ImageView;

// Whether `item` (in viewport coordinates) lies in `viewport` or within one viewport's size of it
// on any side, so pictures just below or above the fold are ready when they scroll in.
bool near_view(const QRect& item, const QSize& viewport);

class NearViewTracker : public QObject {
    Q_OBJECT
public:
    // The tracker of the innermost scroll area whose viewport holds `widget`, made on first use;
    // null when `widget` is not inside a scroll area (it is then always near).
    static NearViewTracker* of(QWidget* widget);

    // Shown views are tracked; each gets set_near() whenever its nearness may have changed.
    void add(ImageView* view);
    void remove(ImageView* view);
    bool is_near(const QWidget* widget) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    NearViewTracker(QAbstractScrollArea* area, QWidget* viewport);
    void update_all();
    void schedule();

    QWidget* viewport_;
    QSet<ImageView*> views_;
    QSet<QObject*> watched_;
    bool scheduled_ = false;
};

}  // namespace larkhome::ui::kit
