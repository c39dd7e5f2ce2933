#include "ui/root_view.h"

#include "ui/kit/box.h"
#include "ui/theme.h"

#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace larkhome::ui {

namespace {
constexpr int kToastTop = 72;
constexpr int kToastRight = 24;

QWidget* placeholder() {
    auto* w = new QWidget;
    w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    return w;
}
}  // namespace

RootView::RootView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("larkhome-root"));
    // Not ClickFocus: Qt would give the root the focus on every press of a pressable inside it
    // (they take none), taking it from a text field. Focus is given by setFocus and below.
    setFocusPolicy(Qt::NoFocus);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, theme::rgb(theme::color::kText));
    setPalette(p);

    using kit::Axis;
    outer_ = kit::flat_layout(this, Axis::Column);
    auto* body = new QWidget;
    body_ = kit::flat_layout(body, Axis::Row);
    auto* column = new QWidget;
    column->setMinimumSize(0, 0);
    column_ = kit::flat_layout(column, Axis::Column);
    auto* content_row = new QWidget;
    content_row_ = kit::flat_layout(content_row, Axis::Row);

    sidebar_ = placeholder();
    top_bar_ = placeholder();
    content_ = placeholder();
    player_bar_ = placeholder();
    body_->addWidget(sidebar_);
    body_->addWidget(column, 1);
    column_->addWidget(top_bar_);
    column_->addWidget(content_row, 1);
    content_row_->addWidget(content_, 1);
    outer_->addWidget(body, 1);
    outer_->addWidget(player_bar_);
}

void RootView::replace(QBoxLayout* layout, int index, QWidget*& slot, QWidget* w) {
    const int stretch = layout->stretch(index);
    layout->removeWidget(slot);
    delete slot;
    slot = w;
    layout->insertWidget(index, w, stretch);
}

void RootView::set_sidebar(QWidget* w) { replace(body_, 0, sidebar_, w); }
void RootView::set_top_bar(QWidget* w) { replace(column_, 0, top_bar_, w); }
void RootView::set_content(QWidget* w) { replace(content_row_, 0, content_, w); }
void RootView::set_player_bar(QWidget* w) { replace(outer_, 1, player_bar_, w); }

void RootView::set_drawer(QWidget* w) {
    if (drawer_) {
        content_row_->removeWidget(drawer_);
        delete drawer_;
    }
    drawer_ = w;
    content_row_->addWidget(w);
    w->hide();
}

void RootView::show_drawer(bool shown) {
    if (drawer_ && drawer_->isVisibleTo(this) != shown) drawer_->setVisible(shown);
}

void RootView::set_layer(Layer layer, QWidget* w) {
    QWidget*& slot = layers_[static_cast<std::size_t>(layer)];
    delete slot;
    slot = w;
    w->setParent(this);
    w->hide();
    if (layer != Layer::Toast) w->setGeometry(rect());
    restack();
}

void RootView::show_layer(Layer layer, bool shown) {
    QWidget* w = layers_[static_cast<std::size_t>(layer)];
    if (!w || w->isVisibleTo(this) == shown) return;
    if (layer == Layer::Toast)
        place_toast();
    else
        w->setGeometry(rect());
    w->setVisible(shown);
    restack();
}

void RootView::restack() {
    for (QWidget* w : layers_)
        if (w) w->raise();
}

void RootView::place_toast() {
    QWidget* toast = layer(Layer::Toast);
    if (!toast) return;
    const QSize size = toast->sizeHint();
    toast->setGeometry(width() - kToastRight - size.width(), kToastTop, size.width(), size.height());
}

void RootView::keyPressEvent(QKeyEvent* event) {
    if (on_key_down) on_key_down(event);
    event->accept();
}

void RootView::mousePressEvent(QMouseEvent* event) {
    // A press nothing inside handled. A text field that was pressed (its press goes on to
    // here) keeps the focus it took.
    // The press is judged in this widget's own coordinates (Qt moves them along as the press
    // goes up), not on the screen, where a window that has just moved may not be yet.
    const QWidget* focused = QApplication::focusWidget();
    const QPoint at = event->position().toPoint();
    if (!focused || focused == this || !isAncestorOf(focused) ||
        !focused->rect().contains(focused->mapFrom(this, at)))
        setFocus(Qt::MouseFocusReason);
    event->accept();
}

void RootView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    for (std::size_t i = 0; i < kLayerCount; ++i)
        if (layers_[i] && i != static_cast<std::size_t>(Layer::Toast)) layers_[i]->setGeometry(rect());
    place_toast();
    if (on_resized) on_resized();
}

void RootView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), theme::rgb(theme::color::kWindow));
}

}  // namespace larkhome::ui
