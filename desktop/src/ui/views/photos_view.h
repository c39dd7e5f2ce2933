#pragma once
// The photos grid: square tiles of the section's photos in a wrapping row, a page at a time
// (`photo_limit`), with a button that shows the next page. Pictures are decoded off the UI
// thread at tile size; a tile whose picture is not ready or cannot be read stays white.
#include "app/resource_view.h"
#include "larkhome/common/resource_item.h"
#include "ui/frame/main_content.h"
#include "ui/kit/pressable.h"

#include <memory>
#include <vector>

namespace larkhome::app {
class LarkhomeApp;
}

namespace larkhome::ui::kit {
class FlowLayout;
class ImageLoader;
class ImageView;
class TextLine;
}  // namespace larkhome::ui::kit

namespace larkhome::ui::views {

using SharedPhotos = std::shared_ptr<const app::ResourceView>;

// One tile: picture covering the box, name in a dark band along the bottom.
class PhotoTile : public kit::Pressable {
    Q_OBJECT
public:
    static constexpr int kSize = 180;

    PhotoTile(kit::ImageLoader* loader, QWidget* parent = nullptr);
    // Shows photo `index` of `photos` (kept for the press).
    void bind(const SharedPhotos& photos, std::size_t index);
    [[nodiscard]] kit::ImageView* picture() const { return picture_; }
    [[nodiscard]] const SharedPhotos& photos() const { return photos_; }
    [[nodiscard]] std::size_t index() const { return index_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class Caption;
    kit::ImageView* picture_;
    Caption* caption_;
    SharedPhotos photos_;
    std::size_t index_ = 0;
};

class PhotosView : public ContentView {
    Q_OBJECT
public:
    PhotosView(std::weak_ptr<app::LarkhomeApp> app, kit::ImageLoader* loader, QWidget* parent = nullptr);

    // UI thread: the photos are the frame's list, the first `photo_limit` of them shown.
    void sync(const ViewContext& ctx) override;
    [[nodiscard]] std::size_t tile_count() const { return tiles_.size(); }
    [[nodiscard]] const std::vector<PhotoTile*>& tiles() const { return tiles_; }
    [[nodiscard]] bool load_more_shown() const;

private:
    void press_tile(const SharedPhotos& photos, std::size_t index);
    void press_load_more();

    std::weak_ptr<app::LarkhomeApp> app_;
    kit::ImageLoader* loader_;
    QWidget* grid_;
    kit::FlowLayout* flow_;
    QWidget* more_row_;
    kit::Pressable* more_;
    kit::TextLine* more_label_;
    std::vector<PhotoTile*> tiles_;
    SharedPhotos photos_;
};

}  // namespace larkhome::ui::views
