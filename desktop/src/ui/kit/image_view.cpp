#include "ui/kit/image_view.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace larkhome::ui::kit {

namespace {
int held_pictures = 0;  // UI thread only
}  // namespace

int ImageView::holding_count() { return held_pictures; }

ImageView::ImageView(ImageLoader* loader, ImageFit fit, QWidget* parent)
    : QWidget(parent), loader_(loader), fit_(fit) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    if (loader_) connect(loader_, &ImageLoader::ready, this, &ImageView::on_ready);
}

ImageView::~ImageView() {
    drop_request();
    if (tracker_) tracker_->remove(this);
    set_image(QImage());
}

void ImageView::set_image(const QImage& image) {
    held_pictures += int(!image.isNull()) - int(!image_.isNull());
    image_ = image;
}

void ImageView::set_path(const QString& path) {
    if (path == path_) return;
    path_ = path;
    drop_request();
    set_image(QImage());
    settled_ = path_.isEmpty();
    update();
    refresh();
}

void ImageView::set_near(bool near) {
    if (near == near_) return;
    near_ = near;
    if (near_) {
        refresh();
        return;
    }
    // Out of sight: the picture goes (the loader's cache may keep it) and so does the request,
    // so a decode nobody will see is skipped.
    drop_request();
    set_image(QImage());
    settled_ = path_.isEmpty();
}

void ImageView::placed() {
    if (!isVisible()) return;
    const bool near = !tracker_ || tracker_->is_near(this);
    if (near != near_)
        set_near(near);
    else
        refresh();
}

void ImageView::set_corner_radius(qreal radius) {
    radius_ = radius;
    update();
}

void ImageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placed();
}

void ImageView::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    placed();
}

void ImageView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    NearViewTracker* tracker = NearViewTracker::of(this);
    if (tracker_ && tracker_ != tracker) tracker_->remove(this);
    tracker_ = tracker;
    if (tracker_) tracker_->add(this);
    placed();
}

void ImageView::hideEvent(QHideEvent* event) {
    // A hidden view keeps what it holds; it is checked again when shown.
    if (tracker_) tracker_->remove(this);
    QWidget::hideEvent(event);
}

void ImageView::refresh() {
    // Hidden, unsized or far views ask for nothing; the request follows when they are shown,
    // sized or near.
    if (!loader_ || path_.isEmpty() || !near_ || !isVisible() || width() <= 0 || height() <= 0) return;
    const qreal dpr = devicePixelRatioF();
    const ImageKey key{path_, QSize(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr))), fit_};
    if (asked_ && *asked_ == key) return;
    drop_request();
    if (auto hit = loader_->cached(key)) {
        // Cached: show it in this very paint, without a frame of emptiness.
        set_image(*hit);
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
    set_image(image);
    settled_ = true;
    update();
    emit settled();
}

void ImageView::paintEvent(QPaintEvent*) {
    // Painted means seen: should a layout have moved the view in unnoticed, ask now.
    if (!near_) {
        near_ = true;
        refresh();
    }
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
