#pragma once
// Decoding one picture file at the size it is shown. Runs on any thread; never throws. Phones
// write pictures of any size and some files lie about their type, so the header is checked
// before anything is decoded and every failure yields a null image (an empty tile).
#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>

namespace larkhome::ui::kit {

// How a picture fills its box: Cover crops the overflow, Contain letterboxes.
enum class ImageFit { Cover, Contain };

struct ImageDecodeLimits {
    // Pictures with more pixels than this are refused before decoding (20000 x 20000 is 400 M).
    std::int64_t max_source_pixels = 200'000'000;
    // Largest side of the decoded image.
    int max_decoded_side = 8192;
};

// Size to decode a `source` picture at, to show it in `box` device pixels with `fit`: the
// smallest size that still covers (or fills) the box, never larger than the source.
QSize decoded_size(QSize source, QSize box, ImageFit fit, int max_side);

// Reads `path` (type decided by content, not by the name) scaled for `box`; null on any failure.
QImage decode_for_box(const QString& path, QSize box, ImageFit fit, const ImageDecodeLimits& limits = {});

}  // namespace larkhome::ui::kit
