/*
 * Turns the frame's shared photo list into a wrapping grid of fixed-size tiles, one page at a
 * time. Each sync asks photo_page how many photos to show, trims or adds tiles at the end to
 * match, and then binds tile i to photo i of the list. A press on a tile sends the tile's own list
 * and index to the app's lightbox, and the pill below the grid calls the app's show_more_photos;
 * further tiles appear only when a later sync sees a higher limit. Both presses go through a weak
 * reference and do nothing once the app is gone.
 */
#include "ui/views/photos_view.h"

#include "app/larkhome_app.h"
#include "ui/kit/flow_layout.h"
#include "ui/kit/image_view.h"
#include "ui/kit/text_line.h"
#include "ui/theme.h"
#include "ui/views/library_parts.h"
#include "ui/views/photo_paging.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace larkhome::ui::views {

namespace {
constexpr int kTileRadius = 12;
constexpr int kGridGap = 12;
constexpr int kRowGap = 16;
}  // namespace

// The name band: dark, translucent, one line ending in "…" at the tile's edge; its lower corners
// follow the tile's rounded box.
class PhotoTile::Caption : public QWidget {
public:
    explicit Caption(QWidget* parent) : QWidget(parent) {
        // The band covers the lower part of the tile, so without this a click on the name would
        // land here and not on the tile's press handler.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFont(theme::font(12));
    }
    void set_text(const QString& text) {
        if (text == text_) return;
        text_ = text;
        update();
    }
    // The extra 10 pixels are the 5 above and 5 below the text that paintEvent takes off again;
    // change the two together.
    [[nodiscard]] int band_height() const { return fontMetrics().height() + 10; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath tile;
        // The tile's box in the band's own coordinates. With a 180 pixel tile and a band 26 high,
        // pos() is (0, 154), so the box runs from y = -154 to 26 and its lower rounded corners
        // fall inside the band.
        const QRect in_tile = parentWidget()->rect().translated(-pos());
        // One pixel in from the tile's edge, with the radius reduced to match, so the band stays
        // off the border and has the same corners as the picture.
        tile.addRoundedRect(QRectF(in_tile).adjusted(1, 1, -1, -1), kTileRadius - 1, kTileRadius - 1);
        p.setClipPath(tile);
        p.fillRect(rect(), theme::rgba(color::kText, 0x99));
        p.setPen(theme::rgb(color::kSurface));
        const QRect text_box = rect().adjusted(8, 5, -8, -5);
        // Intersecting keeps the rounded clip set above; the default operation would replace it.
        p.setClipRect(text_box, Qt::IntersectClip);
        p.drawText(text_box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   fontMetrics().elidedText(kit::one_line(text_), Qt::ElideRight, text_box.width()));
    }

private:
    QString text_;
};

PhotoTile::PhotoTile(kit::ImageLoader* loader, QWidget* parent) : kit::Pressable(Axis::Row, parent) {
    BoxStyle style;
    style.radius = kTileRadius;
    style.background = color::kSurface;
    style.border_all(1, color::kBorder);
    set_style(style);
    setFixedSize(kSize, kSize);
    set_propagates(true);
    picture_ = new kit::ImageView(loader, kit::ImageFit::Cover, this);
    picture_->set_corner_radius(kTileRadius - 1);
    // Created after the picture, because a later sibling is stacked on top in Qt; the other way
    // round the picture would hide the name.
    caption_ = new Caption(this);
}

// `photos` must not be null and `index` must lie inside it, as neither is checked. The tile keeps
// a share of the list, so a press opens exactly the list whose photo it shows.
void PhotoTile::bind(const SharedPhotos& photos, std::size_t index) {
    photos_ = photos;
    index_ = index;
    const ResourceItem& item = (*photos)[index];
    setObjectName(QStringLiteral("photo-") + qstr(item.id));
    picture_->set_path(qstr(item.path));
    caption_->set_text(qstr(item.name));
}

void PhotoTile::resizeEvent(QResizeEvent* event) {
    kit::Pressable::resizeEvent(event);
    // The picture fills the box inside the border.
    picture_->setGeometry(rect().adjusted(1, 1, -1, -1));
    // The height follows the caption's font, and the band is placed against the tile's bottom edge
    // over its full width.
    const int h = caption_->band_height();
    caption_->setGeometry(0, height() - h, width(), h);
}

PhotosView::PhotosView(std::weak_ptr<app::LarkhomeApp> app, kit::ImageLoader* loader, QWidget* parent)
    : ContentView(parent), app_(std::move(app)), loader_(loader) {
    setObjectName(QStringLiteral("photos-grid"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kRowGap);
    grid_ = new QWidget;
    flow_ = new kit::FlowLayout(grid_, kGridGap, kGridGap);
    column->addWidget(grid_);

    more_row_ = new QWidget;
    auto* row = new QHBoxLayout(more_row_);
    row->setContentsMargins(0, 0, 0, 0);
    more_ = new kit::Pressable(Axis::Row);
    more_->setObjectName(QStringLiteral("btn-load-more-photos"));
    BoxStyle pill;
    pill.padding = Edges::xy(16, 8);
    pill.radius = 99;
    pill.background = color::kSurface;
    pill.border_all(1, color::kBorder);
    more_->set_style(pill);
    more_label_ = new kit::TextLine;
    more_label_->set_font_spec(12, 600);
    more_label_->set_color(color::kAccent);
    more_label_->set_shrinkable(false);
    more_->add(more_label_);
    more_->set_propagates(true);
    more_->on_press([this] { press_load_more(); });
    row->addWidget(more_, 0, Qt::AlignHCenter);
    column->addWidget(more_row_);
    column->addStretch();
    more_row_->hide();
}

// Asks whether the row would be visible if this view were, so the answer is also right while the
// whole view is hidden; isVisible() would then be false.
bool PhotosView::load_more_shown() const { return more_row_->isVisibleTo(this); }

void PhotosView::sync(const ViewContext& ctx) {
    // One shared empty list stands in for a missing one, so repeated frames without a list compare
    // equal below and rebind nothing.
    static const auto empty = std::make_shared<const app::ResourceView>();
    const SharedPhotos photos = ctx.frame.filtered ? ctx.frame.filtered : empty;
    const PhotoPage page = photo_page(photos->size(), ctx.app.photo_limit());
    // Compares pointers, not contents: a new list object counts as a change even when it holds the
    // same photos.
    const bool list_changed = photos != photos_;
    photos_ = photos;
    // Only the first `shown` photos become tiles; the rest of the list stays data.
    while (tiles_.size() > page.shown) {
        delete tiles_.back();  // leaves the flow layout with it
        tiles_.pop_back();
    }
    // Taken after trimming and before growing. With an unchanged list and a page growing from 60
    // to 120, it is 60 and only tiles 60 to 119 are bound; with a new list it is 0 and each tile
    // is bound again.
    const std::size_t bound = list_changed ? 0 : tiles_.size();
    while (tiles_.size() < page.shown) {
        auto* tile = new PhotoTile(loader_, grid_);
        // List and index are read from the tile at the moment of the press, so the handler set
        // here stays right after later binds.
        tile->on_press([this, tile] { press_tile(tile->photos(), tile->index()); });
        flow_->addWidget(tile);
        tiles_.push_back(tile);
    }
    for (std::size_t i = bound; i < tiles_.size(); ++i) tiles_[i]->bind(photos_, i);
    if (page.remaining > 0) more_label_->set_text(qstr(load_more_text(ctx.frame.is_zh, page.remaining)));
    if (more_row_->isVisibleTo(this) != (page.remaining > 0)) more_row_->setVisible(page.remaining > 0);
}

void PhotosView::press_tile(const SharedPhotos& photos, std::size_t index) {
    auto app = app_.lock();
    if (!app || !photos) return;
    app->open_lightbox(photos->to_vector(), index);  // every photo of the list, also those not shown yet
}

void PhotosView::press_load_more() {
    auto app = app_.lock();
    if (!app) return;
    app->show_more_photos();
}

}  // namespace larkhome::ui::views
