#include "ui/kit/image_view.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace larkhome::ui::kit {

ImageView::ImageView(ImageLoader* loader, ImageFit fit, QWidget* parent)
    : QWidget(parent), loader_(loader), fit_(fit) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    if (loader_) connect(loader_, &ImageLoader::ready, this, &ImageView::on_ready);
}

ImageView::~ImageView() { drop_request(); }

void ImageView::set_path(const QString& path) {
    if (path == path_) return;
    path_ = path;
    drop_request();
    image_ = QImage();
    settled_ = path_.isEmpty();
    update();
    refresh();
}

void ImageView::set_corner_radius(qreal radius) {
    radius_ = radius;
    update();
}

void ImageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    refresh();
}

void ImageView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
}

void ImageView::refresh() {
    // Hidden or unsized views ask for nothing; the request follows when they are shown.
    if (!loader_ || path_.isEmpty() || !isVisible() || width() <= 0 || height() <= 0) return;
    const qreal dpr = devicePixelRatioF();
    const ImageKey key{path_, QSize(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr))),
                       fit_};
    if (asked_ && *asked_ == key) return;
    drop_request();
    if (auto hit = loader_->cached(key)) {
        // Cached: show it in this very paint, without a frame of emptiness.
        image_ = *hit;
        settled_ = true;
        update();
        emit settled();
        return;
    }
    settled_ = false;
    asked_ = key;
    loader_->request(key);
}

void ImageView::drop_request() {
    if (asked_ && loader_) loader_->release(*asked_);
    asked_.reset();
}

void ImageView::on_ready(const ImageKey& key, const QImage& image) {
    if (!asked_ || !(*asked_ == key)) return;
    asked_.reset();
    image_ = image;
    settled_ = true;
    update();
    emit settled();
}

void ImageView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box = rect();
    const QSizeF img = image_.deviceIndependentSize();
    const double sx = box.width() / img.width();
    const double sy = box.height() / img.height();
    const double scale = fit_ == ImageFit::Cover ? std::max(sx, sy) : std::min(sx, sy);
    const QSizeF drawn = img * scale;
    const QRectF target(box.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn);
    if (radius_ > 0) {
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(box, radius_, radius_);
        p.setClipPath(clip);
    } else {
        p.setClipRect(box);
    }
    p.drawImage(target, image_);
}

}  // namespace larkhome::ui::kit
