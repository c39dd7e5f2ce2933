#include "ui/kit/image_decode.h"

#include <QImageReader>

#include <algorithm>
#include <cmath>

namespace larkhome::ui::kit {

QSize decoded_size(QSize source, QSize box, ImageFit fit, int max_side) {
    if (source.isEmpty() || box.isEmpty()) return {};
    const double sx = double(box.width()) / source.width();
    const double sy = double(box.height()) / source.height();
    double scale = fit == ImageFit::Cover ? std::max(sx, sy) : std::min(sx, sy);
    scale = std::min(scale, 1.0);
    const int longest = std::max(source.width(), source.height());
    if (longest * scale > max_side) scale = double(max_side) / longest;
    return {std::max(1, int(std::ceil(source.width() * scale))),
            std::max(1, int(std::ceil(source.height() * scale)))};
}

QImage decode_for_box(const QString& path, QSize box, ImageFit fit, const ImageDecodeLimits& limits) {
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    if (!reader.canRead()) return {};
    QSize source = reader.size();
    if (!source.isValid() || source.isEmpty()) return {};
    if (std::int64_t(source.width()) * source.height() > limits.max_source_pixels) return {};
    // The orientation tag may turn the picture; the box is matched against what is shown.
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    const QSize shown = turned ? source.transposed() : source;
    QSize target = decoded_size(shown, box, fit, limits.max_decoded_side);
    if (!target.isValid()) return {};
    // JPEG scales while it decodes (much less memory and time for a camera picture). Other
    // formats decode at full size anyway, and some plug-ins scale indexed pictures (a 1-bit
    // palette PNG) into noise, so those are scaled here, after conversion to true colour.
    const bool decoder_scales = reader.format() == "jpeg";
    if (target != shown && decoder_scales) reader.setScaledSize(turned ? target.transposed() : target);
    QImage image = reader.read();
    if (image.isNull()) return {};
    if (image.format() != QImage::Format_ARGB32_Premultiplied && image.format() != QImage::Format_RGB32)
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                              : QImage::Format_RGB32);
    if (image.size() != target) image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

}  // namespace larkhome::ui::kit
