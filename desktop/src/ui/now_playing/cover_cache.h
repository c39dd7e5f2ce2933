#pragma once
// The current track's cover picture, decoded once per cover: the snapshot
// shares the encoded bytes by reference, so a new reference means a new
// cover and the same reference means the picture decoded before.

#include "audio/cover.h"

#include <QImage>

namespace larkhome::ui::now_playing {

class CoverCache {
public:
    // Largest side the picture is decoded at: the cover is shown at most
    // 108 logical pixels wide, so this covers a device pixel ratio of 2.
    static constexpr int kMaxSide = 256;
    // Pictures claiming more pixels than this are not decoded at all.
    static constexpr qint64 kMaxSourcePixels = 64LL * 1024 * 1024;

    // The decoded picture of `cover`; a null image for no cover or one that
    // does not decode. UI thread only; decodes only when the reference changed.
    const QImage& image(const audio::CoverRef& cover);

    // How many times a picture was decoded (for tests and benchmarks).
    [[nodiscard]] int decode_count() const { return decodes_; }

private:
    audio::CoverRef current_;
    QImage image_;
    int decodes_ = 0;
};

// Decodes encoded picture bytes scaled down to fit `max_side` (never up);
// a null image when the bytes are not a picture or claim too many pixels.
QImage decode_cover(const audio::CoverImage& cover, int max_side, qint64 max_source_pixels);

// Draws `image` scaled to cover `target` (aspect kept, the excess cropped).
void draw_image_covering(class QPainter& p, const QRectF& target, const QImage& image);

}  // namespace larkhome::ui::now_playing
