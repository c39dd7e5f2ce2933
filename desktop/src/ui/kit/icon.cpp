/*
 * Turns SVG bytes from the installed source into tinted pixmaps, kept in a process-wide cache that
 * is emptied when the source is replaced. A lookup miss renders the picture, recolours it and
 * stores it. IconView holds just a path, size and colour and looks its pixmap up when it paints,
 * so it follows the current device pixel ratio.
 */
#include "ui/kit/icon.h"

#include "ui/theme.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>
#include <tuple>

namespace larkhome::ui::kit {
namespace {

struct Key {
    QString path;
    int size;
    std::uint32_t rgb;
    // Thousandths, so a ratio compares and hashes as a whole number: 1.25 is 1250.
    int dpr_milli;
    bool operator==(const Key&) const = default;
};

size_t qHash(const Key& k, size_t seed = 0) { return qHashMulti(seed, k.path, k.size, k.rgb, k.dpr_milli); }

IconSource& source() {
    static IconSource s;
    return s;
}

QHash<Key, QPixmap>& cache() {
    static QHash<Key, QPixmap> c;
    return c;
}

std::size_t g_renders = 0;

}  // namespace

void set_icon_source(IconSource s) {
    source() = std::move(s);
    // Pictures of the old source have the same keys and would be returned for the new one.
    cache().clear();
}

std::size_t tinted_icon_renders() { return g_renders; }

QPixmap tinted_icon(const QString& path, int size, std::uint32_t rgb, qreal dpr) {
    const Key key{path, size, rgb, static_cast<int>(std::lround(dpr * 1000))};
    auto found = cache().constFind(key);
    if (found != cache().constEnd()) return *found;

    ++g_renders;
    // Size 20 at ratio 1.25 gives 25 device pixels; size 0 still yields a 1 x 1 image.
    const int device = std::max(1, static_cast<int>(std::lround(size * dpr)));
    QImage image(device, device, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const QByteArray bytes = source() ? source()(path) : QByteArray();
    if (!bytes.isEmpty()) {
        QSvgRenderer renderer(bytes);
        if (renderer.isValid()) {
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            renderer.render(&p, QRectF(0, 0, device, device));
            // SourceIn keeps the alpha already drawn and takes the fill's colour, so anti-aliased
            // edges stay soft.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(image.rect(), theme::rgb(rgb));
        }
    }
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    pixmap.setDevicePixelRatio(dpr);
    // An unknown icon is stored too, as its transparent picture, so later lookups do not ask the
    // source again.
    cache().insert(key, pixmap);
    return pixmap;
}

IconView::IconView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(0, 0);
}

void IconView::set_icon(const QString& path, int size, std::uint32_t rgb) {
    if (path == path_ && size == size_ && rgb == rgb_) return;
    path_ = path;
    rgb_ = rgb;
    if (size != size_) {
        size_ = size;
        setFixedSize(size, size);
    }
    update();
}

void IconView::paintEvent(QPaintEvent*) {
    if (path_.isEmpty() || size_ <= 0) return;
    QPainter p(this);
    p.drawPixmap(0, 0, tinted_icon(path_, size_, rgb_, devicePixelRatioF()));
}

}  // namespace larkhome::ui::kit
