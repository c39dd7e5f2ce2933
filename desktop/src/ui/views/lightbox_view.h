#pragma once
// The full-window photo viewer: one photo of `lightbox_items` fitted into the window on a dark
// backdrop, its name and position, previous and next (wrapping), open with the system viewer
// and close. A press on the backdrop closes it; presses on the picture and the buttons do not.
#include "larkhome/common/resource_item.h"
#include "ui/view.h"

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

class LightboxView : public View {
    Q_OBJECT
public:
    LightboxView(std::weak_ptr<app::LarkhomeApp> app, kit::ImageLoader* loader, QWidget* parent = nullptr);

    // UI thread, while `lightbox_index` holds an index. An index past the end of the list shows
    // nothing and lets every press through to the window below.
    void sync(const ViewContext& ctx) override;
    // A photo is shown (the index lies inside the list).
    [[nodiscard]] bool showing() const { return showing_; }
    [[nodiscard]] kit::ImageView* picture() const { return picture_; }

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
    QWidget* content_;
    ResourceItem shown_;  // the photo drawn, for the open button
    bool showing_ = false;
};

}  // namespace larkhome::ui::views
