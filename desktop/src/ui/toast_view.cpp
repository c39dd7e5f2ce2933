/*
 * Builds a padded row box around one text line and fits its size to the message.
 */
#include "ui/toast_view.h"

#include "ui/kit/text_line.h"
#include "ui/theme.h"

namespace larkhome::ui {

ToastView::ToastView(QWidget* parent) : kit::Box(kit::Axis::Row, parent) {
    setObjectName(QStringLiteral("toast"));
    // Presses pass through to whatever lies beneath the toast.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    kit::BoxStyle s;
    s.padding = kit::Edges::xy(14, 8);
    s.radius = 10;
    s.background = theme::color::kText;
    set_style(s);
    text_ = new kit::TextLine;
    text_->set_font_spec(12, 500);
    text_->set_color(theme::color::kSurface);
    text_->set_shrinkable(false);
    add(text_);
}

void ToastView::set_message(const QString& message) {
    text_->set_text(message);
    // The box takes the new text's size at once; its placement from the right edge depends on that
    // width.
    adjustSize();
}

QString ToastView::message() const { return text_->text(); }

}  // namespace larkhome::ui
