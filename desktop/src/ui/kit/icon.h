#pragma once
// Tinted SVG icons. QtSvg draws "currentColor" strokes black and cannot be told otherwise, so
// an icon is rendered into an image, tinted with SourceIn and cached per (icon, size, colour,
// device pixel ratio).
#include <QByteArray>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

namespace larkhome::ui::kit {

// Where icon bytes come from: an asset path such as "lucide/play.svg" to its SVG bytes (empty
// when unknown). Set once at start-up, before the first icon is drawn.
using IconSource = std::function<QByteArray(const QString& path)>;
void set_icon_source(IconSource source);

// The tinted picture of `path` at `size` logical pixels; a transparent picture when the icon
// is unknown or does not parse. UI thread only (the cache is not locked).
QPixmap tinted_icon(const QString& path, int size, std::uint32_t rgb, qreal dpr);

// Number of pictures rendered so far (cache misses); for tests.
std::size_t tinted_icon_renders();

// A fixed-size widget showing one tinted icon (it never shrinks).
class IconView : public QWidget {
    Q_OBJECT
public:
    explicit IconView(QWidget* parent = nullptr);

    // Repaints only when something changed.
    void set_icon(const QString& path, int size, std::uint32_t rgb);
    [[nodiscard]] const QString& icon_path() const { return path_; }
    [[nodiscard]] std::uint32_t icon_color() const { return rgb_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString path_;
    int size_ = 0;
    std::uint32_t rgb_ = 0;
};

}  // namespace larkhome::ui::kit
