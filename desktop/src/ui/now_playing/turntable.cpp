#include "ui/now_playing/turntable.h"

#include "ui/now_playing/cover_cache.h"
#include "ui/now_playing/record_geometry.h"
#include "ui/now_playing/record_painter.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

namespace larkhome::ui::now_playing {
namespace {

// The record's centre and the label circle on it, from the box's top-left.
constexpr QPointF kCentre(190, 225);
constexpr qreal kLabelSize = 108;
constexpr qreal kLabelBorder = 2;

}  // namespace

Turntable::Turntable(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("np-turntable"));
    setFixedSize(kWidth, kHeight);
    // Presses pass through to the layer, which keeps them from the window below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Turntable::set_angles(float vinyl_deg, float tonearm_deg) {
    const float v = finite_angle(vinyl_deg);
    const float t = finite_angle(tonearm_deg);
    if (v == vinyl_ && t == tonearm_) return;
    vinyl_ = v;
    tonearm_ = t;
    update();
}

void Turntable::set_cover(const QImage& cover) {
    if (cover.cacheKey() == cover_.cacheKey()) return;
    cover_ = cover;
    still_ = QPixmap();
    update();
}

void Turntable::paint_label(QPainter& p) const {
    const QRectF outer(kCentre.x() - kLabelSize / 2, kCentre.y() - kLabelSize / 2, kLabelSize,
                       kLabelSize);
    const QRectF inner = outer.adjusted(kLabelBorder, kLabelBorder, -kLabelBorder, -kLabelBorder);
    paint_bordered_circle(p, kCentre, kLabelSize, 0, qcolor(0x60A5FA), Qt::transparent);
    if (!cover_.isNull()) {
        p.save();
        QPainterPath round;
        round.addEllipse(outer);
        p.setClipPath(round);
        draw_image_covering(p, inner, cover_);
        p.restore();
    } else {
        QFont f = font();
        f.setPixelSize(34);
        f.setWeight(QFont::Bold);
        p.setFont(f);
        p.setPen(qcolor(0x0B1120));
        p.drawText(inner, Qt::AlignCenter, QString::fromUtf8("\u266B"));
    }
    paint_bordered_circle(p, kCentre, kLabelSize, kLabelBorder, Qt::transparent,
                          qcolor(0xFFFFFF, 0x59));
    paint_bordered_circle(p, kCentre, 16, 2, qcolor(0x09090B), qcolor(0xFFFFFF, 0x4D));
}

const QPixmap& Turntable::still_layer() {
    const qreal dpr = devicePixelRatioF();
    const QSize device = size() * dpr;
    if (!still_.isNull() && still_.size() == device && still_.devicePixelRatio() == dpr)
        return still_;
    still_ = QPixmap(device);
    still_.setDevicePixelRatio(dpr);
    still_.fill(Qt::transparent);
    QPainter p(&still_);
    p.setRenderHint(QPainter::Antialiasing);
    paint_shapes(p, platter_still_shapes({0, 0, float(width()), float(height())}));
    paint_label(p);
    ++still_renders_;
    return still_;
}

void Turntable::paintEvent(QPaintEvent*) {
    // Per frame only the six highlight arcs and the arm are drawn; the rest is one blit.
    QPainter p(this);
    p.drawPixmap(0, 0, still_layer());
    p.setRenderHint(QPainter::Antialiasing);
    const BoundsF box{0, 0, float(width()), float(height())};
    paint_shapes(p, platter_highlight_shapes(box, vinyl_));
    paint_shapes(p, tonearm_shapes(box, tonearm_));
}

}  // namespace larkhome::ui::now_playing
