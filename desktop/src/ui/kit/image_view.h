#pragma once
// A picture from a file, decoded off the UI thread by an ImageLoader at the size it is shown.
// Until the picture is ready, and for a file that cannot be shown, it paints nothing, so the
// background of its parent shows through; there is no placeholder and no fallback.
// Inside a scroll area a view holds its picture only while it is in or near the visible region
// (see NearViewTracker): further away it gives the picture back and withdraws its request, and
// coming back it takes the picture from the loader's cache or asks for it again.
#include "ui/kit/image_loader.h"
#include "ui/kit/near_view_tracker.h"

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
    [[nodiscard]] const QString& path() const { return path_; }
    // Rounds the picture's corners (a tile clips its picture to its own rounded box).
    void set_corner_radius(qreal radius);
    // A picture is shown (false while loading and for a file that could not be decoded).
    [[nodiscard]] bool has_picture() const { return !image_.isNull(); }
    // The decode for the current path and size has finished, with or without a picture.
    // False while the view is away from its scroll area's visible region.
    [[nodiscard]] bool is_settled() const { return settled_; }
    // In or near the visible region of its scroll area (always, outside a scroll area).
    [[nodiscard]] bool is_near() const { return near_; }
    // Called by the tracker when the view comes near the visible region or leaves it.
    void set_near(bool near);
    // Image views of the process holding a decoded picture right now (UI thread).
    static int holding_count();

signals:
    void settled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void drop_request();
    void on_ready(const ImageKey& key, const QImage& image);
    void set_image(const QImage& image);
    // After a show, move or resize: nearness checked again, the request brought up to date.
    void placed();

    QPointer<ImageLoader> loader_;
    ImageFit fit_;
    QString path_;
    qreal radius_ = 0;
    std::optional<ImageKey> asked_;
    QPointer<NearViewTracker> tracker_;
    QImage image_;
    bool settled_ = false;
    bool near_ = true;
};

}  // namespace larkhome::ui::kit
