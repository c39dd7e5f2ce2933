/*
 * Builds picture files on disk for the image tests and reports success as a bool. Good pictures
 * are painted and saved through Qt, while a lying PNG starts as a real 4 x 4 file whose header is
 * patched in memory and then written back over the same path. The patch needs its checksum
 * recomputed last, over the new sizes.
 */
#include "image_test_files.h"

#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <array>
#include <cstdint>

namespace larkhome::ui::testing {

namespace {
std::uint32_t crc32(const char* data, qsizetype n) {
    // The 256-entry table is built once, on the first call, with the reflected CRC-32 polynomial
    // that PNG uses.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (qsizetype i = 0; i < n; ++i) c = table[(c ^ std::uint8_t(data[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// PNG stores integers most significant byte first. The caller must ensure that at + 3 lies inside
// the array.
void put_be32(QByteArray& b, qsizetype at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
}
}  // namespace

bool write_picture(const QString& path, int w, int h, const char* format, QColor base) {
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, base);
    g.setColorAt(1, base.lighter(180));
    p.fillRect(image.rect(), g);
    // The painter must let go of the image before it is saved.
    p.end();
    return image.save(path, format, 85);
}

bool write_png_claiming(const QString& path, int w, int h) {
    QImage small(4, 4, QImage::Format_RGB32);
    small.fill(Qt::red);
    QByteArray bytes;
    {
        QFile tmp(path);
        if (!small.save(path, "PNG")) return false;
        if (!tmp.open(QIODevice::ReadOnly)) return false;
        bytes = tmp.readAll();
    }
    // 8-byte signature, then the IHDR chunk: length, "IHDR", width, height, 5 more bytes, CRC.
    if (bytes.size() < 33 || bytes.mid(12, 4) != "IHDR") return false;
    put_be32(bytes, 16, std::uint32_t(w));
    put_be32(bytes, 20, std::uint32_t(h));
    // The CRC covers the chunk type and its 13 data bytes, 17 from offset 12, and is stored right
    // after them at 29. With a stale CRC a decoder could reject the file for the checksum and
    // never reach the size.
    put_be32(bytes, 29, crc32(bytes.constData() + 12, 17));
    return write_bytes(path, bytes);
}

bool write_bytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace larkhome::ui::testing
