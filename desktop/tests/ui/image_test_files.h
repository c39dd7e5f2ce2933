#pragma once
// Picture files for the image tests: good ones of a given size, and the kinds phones and
// downloads produce that must never stall or crash the window (broken bytes, a lying name, a
// header that claims an enormous size).
#include <QColor>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QString>

#include <array>
#include <cstdint>

namespace larkhome::ui::testing {

namespace detail {
inline std::uint32_t crc32(const char* data, qsizetype n) {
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

inline void put_be32(QByteArray& b, qsizetype at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
}
}  // namespace detail

// Writes a w x h picture in `format` ("JPG", "PNG") filled with a gradient on `base`.
inline bool write_picture(const QString& path, int w, int h, const char* format, QColor base = Qt::blue) {
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, base);
    g.setColorAt(1, base.lighter(180));
    p.fillRect(image.rect(), g);
    p.end();
    return image.save(path, format, 85);
}

inline bool write_bytes(const QString& path, const QByteArray& bytes);

// Writes a small valid PNG and then rewrites its header to claim w x h (the pixel data stays
// tiny, so any decoder that trusts the header must allocate w * h * 4 bytes).
inline bool write_png_claiming(const QString& path, int w, int h) {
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
    detail::put_be32(bytes, 16, std::uint32_t(w));
    detail::put_be32(bytes, 20, std::uint32_t(h));
    detail::put_be32(bytes, 29, detail::crc32(bytes.constData() + 12, 17));
    return write_bytes(path, bytes);
}

inline bool write_bytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace larkhome::ui::testing
