/*
 * Constructs a StubView, naming the widget from Latin-1 text.
 */
#include "ui/view.h"

namespace larkhome::ui {

StubView::StubView(const char* object_name, QWidget* parent) : View(parent) {
    setObjectName(QString::fromLatin1(object_name));
}

}  // namespace larkhome::ui
