/*
 * Turns a track's encoded cover into a small picture and paints it. CoverCache::image() calls
 * decode_cover() only when the reference differs from the last one. decode_cover() checks the
 * claimed size before it reads the picture and returns a null image on failure, for which
 * draw_image_covering() paints nothing.
 */
#include "ui/now_playing/cover_cache.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPainter>

#include <algorithm>

namespace larkhome::ui::now_playing {
namespace {

const char* format_hint(audio::CoverFormat f) {
    switch (f) {
        case audio::CoverFormat::Png: return "png";
        case audio::CoverFormat::Jpeg: return "jpeg";
        case audio::CoverFormat::Webp: return "webp";
        case audio::CoverFormat::Gif: return "gif";
        case audio::CoverFormat::Bmp: return "bmp";
    }
    return "";
}

}  // namespace

QImage decode_cover(const audio::CoverImage& cover, int max_side, qint64 max_source_pixels) {
    if (cover.bytes.empty() || max_side <= 0) return {};
    // The bytes outlive the reader; no copy is made.
    QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(cover.bytes.data()),
                                             qsizetype(cover.bytes.size()));
    QBuffer buffer(&raw);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format_hint(cover.format));
    // The content decides the format, so a cover labelled with the wrong one can still be decoded.
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return {};
    // Multiplied in 64 bits, since 50,000 x 50,000 already overflows int.
    if (qint64(size.width()) * qint64(size.height()) > max_source_pixels) return {};
    // Scaled as part of the read: 1000 x 500 with max_side 256 comes out as 256 x 128.
    if (size.width() > max_side || size.height() > max_side)
        reader.setScaledSize(size.scaled(max_side, max_side, Qt::KeepAspectRatio));
    QImage img = reader.read();
    if (img.isNull()) return {};
    return img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

const QImage& CoverCache::image(const audio::CoverRef& cover) {
    if (cover == current_) return image_;
    // Remembered whatever the outcome, so a cover that fails to decode is not tried again on each
    // call.
    current_ = cover;
    image_ = cover ? decode_cover(*cover, kMaxSide, kMaxSourcePixels) : QImage();
    if (cover) ++decodes_;
    return image_;
}

void draw_image_covering(QPainter& p, const QRectF& target, const QImage& image) {
    if (image.isNull() || target.isEmpty()) return;
    const qreal sx = target.width() / image.width();
    const qreal sy = target.height() / image.height();
    // The larger factor fills both sides: 400 x 200 into 100 x 100 gives 0.25 and 0.5, so 0.5 is
    // used and the middle 200 x 200 is drawn, starting at x = 100.
    const qreal scale = std::max(sx, sy);
    const qreal w = target.width() / scale;
    const qreal h = target.height() / scale;
    const QRectF source((image.width() - w) / 2, (image.height() - h) / 2, w, h);
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image, source);
    p.restore();
}

}  // namespace larkhome::ui::now_playing
