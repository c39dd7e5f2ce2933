#pragma once
// The full-window photo viewer: one photo of `lightbox_items` fitted into the window on a dark
// backdrop, its name and position, previous and next (wrapping), open with the system viewer
// and close. A press on the backdrop closes it; presses on the picture and the buttons do not.
#include "larkhome/common/resource_item.h"

#include <QWidget>

#include <memory>

namespace larkhome::app {
class LarkhomeApp;
}

namespace larkhome::ui::kit {
class ImageLoader;
class ImageView;
class TextLine;
}  // namespace larkhome::ui::kit

namespace larkhome::ui::views {

class LightboxView : public QWidget {
    Q_OBJECT
public:
    LightboxView(std::weak_ptr<app::LarkhomeApp> app, kit::ImageLoader* loader,
                 QWidget* parent = nullptr);

    // UI thread. Returns whether the lightbox is to be shown: an index inside the list. An index
    // past the end shows nothing and lets presses through (the layer stays hidden).
    bool sync(const app::LarkhomeApp& app);
    kit::ImageView* picture() const { return picture_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void close_lightbox();
    void step(int delta);
    void open_with_system();

    std::weak_ptr<app::LarkhomeApp> app_;
    kit::TextLine* title_;
    kit::TextLine* open_label_;
    kit::TextLine* close_label_;
    kit::ImageView* picture_;
    ResourceItem shown_;  // the photo drawn, for the open button
};

}  // namespace larkhome::ui::views
