/*
 * Decodes the logo once for all users, while each LogoView keeps its own scaled copy so that a
 * repaint need not scale again.
 */
#include "ui/logo.h"

#include <QPainter>
#include <QPainterPath>

namespace larkhome::ui {

const QPixmap& logo_pixmap() {
    static const QPixmap logo(QStringLiteral(":/logo.png"));
    return logo;
}

LogoView::LogoView(int size, int radius, QWidget* parent) : QWidget(parent), radius_(radius) {
    setFixedSize(size, size);
}

void LogoView::paintEvent(QPaintEvent*) {
    const qreal dpr = devicePixelRatioF();
    const QSize device = size() * dpr;
    // Compared in device pixels, so a changed pixel ratio also makes a new copy: size 32 at ratio
    // 1.5 needs 48 x 48.
    if (scaled_.size() != device && !logo_pixmap().isNull()) {
        scaled_ = logo_pixmap().scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        scaled_.setDevicePixelRatio(dpr);
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), radius_, radius_);
    p.setClipPath(clip);
    p.drawPixmap(0, 0, scaled_);
}

}  // namespace larkhome::ui
