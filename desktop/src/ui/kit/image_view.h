#pragma once
// A picture from a file, decoded off the UI thread by an ImageLoader at the size it is shown.
// Until the picture is ready, and for a file that cannot be shown, it paints nothing, so the
// background of its parent shows through; there is no placeholder and no fallback.
#include "ui/kit/image_loader.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace larkhome::ui::kit {

class ImageView : public QWidget {
    Q_OBJECT
public:
    ImageView(ImageLoader* loader, ImageFit fit, QWidget* parent = nullptr);
    ~ImageView() override;

    // The file to show; an empty path shows nothing. Setting the same path again does nothing.
    void set_path(const QString& path);
    const QString& path() const { return path_; }
    // Rounds the picture's corners (a tile clips its picture to its own rounded box).
    void set_corner_radius(qreal radius);
    // A picture is shown (false while loading and for a file that could not be decoded).
    bool has_picture() const { return !image_.isNull(); }
    // The decode for the current path and size has finished, with or without a picture.
    bool is_settled() const { return settled_; }

signals:
    void settled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void drop_request();
    void on_ready(const ImageKey& key, const QImage& image);

    QPointer<ImageLoader> loader_;
    ImageFit fit_;
    QString path_;
    qreal radius_ = 0;
    std::optional<ImageKey> asked_;
    QImage image_;
    bool settled_ = false;
};

}  // namespace larkhome::ui::kit
