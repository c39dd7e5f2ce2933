#pragma once
// Picture files for the image tests: good ones of a given size, and the kinds phones and
// downloads produce that must never stall or crash the window (broken bytes, a lying name, a
// header that claims an enormous size).
#include <QColor>
#include <QString>

namespace larkhome::ui::testing {

// Writes a w x h picture in `format` ("JPG", "PNG") filled with a gradient on `base`.
bool write_picture(const QString& path, int w, int h, const char* format, QColor base = Qt::blue);
// Writes a small valid PNG and then rewrites its header to claim w x h (the pixel data stays
// tiny, so any decoder that trusts the header must allocate w * h * 4 bytes).
bool write_png_claiming(const QString& path, int w, int h);
// Writes `bytes` as they are.
bool write_bytes(const QString& path, const QByteArray& bytes);

}  // namespace larkhome::ui::testing
