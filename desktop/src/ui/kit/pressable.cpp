/*
 * Runs the handler on a left press, then accepts or ignores the event; other buttons are ignored,
 * so Qt offers them to the parent widget.
 */
#include "ui/kit/pressable.h"

#include <QMouseEvent>

namespace larkhome::ui::kit {

Pressable::Pressable(Axis axis, QWidget* parent) : Box(axis, parent) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void Pressable::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    if (handler_) handler_();
    if (propagates_)
        event->ignore();
    else
        event->accept();
}

}  // namespace larkhome::ui::kit
