/*
 * Builds fonts sized in pixels and installs the application-wide font and palette.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QPalette>

namespace larkhome::ui::theme {

QFont font(int pixel_size, int weight) {
    QFont f(QString::fromLatin1(kFontFamily));
    f.setPixelSize(pixel_size);
    // The number is cast unchanged, as QFont::Weight follows the CSS scale: 400 is normal and 700
    // bold.
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

void apply_application_defaults() {
    QApplication::setFont(font(14));
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, rgb(color::kWindow));
    p.setColor(QPalette::WindowText, rgb(color::kText));
    p.setColor(QPalette::Text, rgb(color::kText));
    p.setColor(QPalette::Base, rgb(color::kSurface));
    QApplication::setPalette(p);
}

}  // namespace larkhome::ui::theme
