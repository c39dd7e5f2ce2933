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
// Half the side of the highlight picture: the widest arc (radius 118, 7 wide) plus room
// for its round caps and antialiasing.
constexpr int kHighlightHalf = 124;
// The now-playing layer's background, under the whole box.
constexpr std::uint32_t kBackground = 0x0B1120;

}  // namespace

Turntable::Turntable(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("np-turntable"));
    setFixedSize(kWidth, kHeight);
    // The box sits on the layer's opaque background, which the still layer already holds:
    // a frame is one opaque copy plus the moving shapes, nothing beneath is painted again.
    setAttribute(Qt::WA_OpaquePaintEvent);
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
    const QRectF outer(kCentre.x() - kLabelSize / 2, kCentre.y() - kLabelSize / 2, kLabelSize, kLabelSize);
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
    paint_bordered_circle(p, kCentre, kLabelSize, kLabelBorder, Qt::transparent, qcolor(0xFFFFFF, 0x59));
    paint_bordered_circle(p, kCentre, 16, 2, qcolor(0x09090B), qcolor(0xFFFFFF, 0x4D));
}

const QPixmap& Turntable::still_layer() {
    const qreal dpr = devicePixelRatioF();
    const QSize device = size() * dpr;
    if (!still_.isNull() && still_.size() == device && still_.devicePixelRatio() == dpr) return still_;
    still_ = QPixmap(device);
    still_.setDevicePixelRatio(dpr);
    still_.fill(qcolor(kBackground));
    QPainter p(&still_);
    p.setRenderHint(QPainter::Antialiasing);
    paint_shapes(p, platter_still_shapes({0, 0, float(width()), float(height())}));
    paint_label(p);
    ++still_renders_;
    return still_;
}

const QPixmap& Turntable::highlight_layer() {
    const qreal dpr = devicePixelRatioF();
    const QSize device = QSize(2 * kHighlightHalf, 2 * kHighlightHalf) * dpr;
    if (!highlights_.isNull() && highlights_.size() == device && highlights_.devicePixelRatio() == dpr)
        return highlights_;
    highlights_ = QPixmap(device);
    highlights_.setDevicePixelRatio(dpr);
    highlights_.fill(Qt::transparent);
    QPainter p(&highlights_);
    p.setRenderHint(QPainter::Antialiasing);
    // The platter's centre lands on the picture's centre.
    const float shift = float(kHighlightHalf);
    paint_shapes(
        p, platter_highlight_shapes(
               {shift - float(kCentre.x()), shift - float(kCentre.y()), float(kWidth), float(kHeight)}, 0));
    return highlights_;
}

void Turntable::paintEvent(QPaintEvent*) {
    // A frame is one opaque copy of the still record, the highlight picture turned by the
    // record's angle, and the arm. Stroking the six wide antialiased arcs afresh costs about
    // ten times as much; the turned picture differs from them by less than a pixel, and the
    // highlights are faint enough that no smoothing of the turn is visible.
    QPainter p(this);
    p.drawPixmap(0, 0, still_layer());
    p.save();
    p.translate(kCentre);
    p.rotate(vinyl_);
    p.drawPixmap(-kHighlightHalf, -kHighlightHalf, highlight_layer());
    p.restore();
    p.setRenderHint(QPainter::Antialiasing);
    paint_shapes(p, tonearm_shapes({0, 0, float(width()), float(height())}, tonearm_));
}

}  // namespace larkhome::ui::now_playing
