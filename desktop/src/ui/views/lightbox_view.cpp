/*
 * Draws the photo viewer over the window and turns its buttons into calls on the app. The app
 * holds the list and the index; this view keeps only a copy of the photo shown and a flag for
 * whether it is showing. sync() derives both from the app, so previous, next and close change
 * nothing here directly and take effect at the following sync. All controls sit in one inner
 * widget, which is hidden as a whole while the view stays in place and lets the mouse through.
 */
#include "ui/views/lightbox_view.h"

#include "app/larkhome_app.h"
#include "ui/kit/icon.h"
#include "ui/kit/image_view.h"
#include "ui/kit/pressable.h"
#include "ui/kit/text_line.h"
#include "ui/theme.h"
#include "ui/views/library_parts.h"
#include "ui/views/photo_paging.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace larkhome::ui::views {

namespace {

// A pressable whose background is see-through white on the dark backdrop (the kit's boxes
// paint opaque colours only).
class GlassButton : public kit::Pressable {
public:
    GlassButton(int alpha, QWidget* parent = nullptr) : kit::Pressable(Axis::Row, parent), alpha_(alpha) {}

protected:
    // Replaces the base class's painting, so a background colour set in the style is not drawn;
    // the icon and label are child widgets and still paint themselves.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Limits the radius to half the shorter side. A step button of 40 x 40 (icon 20, padding
        // 10 on each side) with radius 99 gets 20 and becomes a circle, while a header button
        // keeps its 8.
        const qreal r = std::min<qreal>(style().radius, std::min(width(), height()) / 2.0);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), r, r);
        p.fillPath(path, theme::rgba(color::kSurface, alpha_));
    }

private:
    int alpha_;
};

// The two header buttons: padding 12 x 6, radius 8, icon 13 and a 12-pixel label.
BoxStyle header_button() {
    BoxStyle s;
    s.padding = Edges::xy(12, 6);
    s.radius = 8;
    s.gap = 5;
    return s;
}

GlassButton* step_button(const char* id, app::IconName icon) {
    auto* b = new GlassButton(0x22);
    b->setObjectName(QString::fromLatin1(id));
    BoxStyle s;
    s.padding = Edges::all(10);
    s.radius = 99;
    b->set_style(s);
    b->add(make_icon(icon, 20, color::kSurface), 0, Qt::AlignCenter);
    return b;
}

}  // namespace

// Builds the layout once and leaves the view in its not-showing state; texts and picture come with
// the first sync that has a photo.
LightboxView::LightboxView(std::weak_ptr<app::LarkhomeApp> app, kit::ImageLoader* loader, QWidget* parent)
    : View(parent), app_(std::move(app)) {
    setObjectName(QStringLiteral("photo-lightbox-overlay"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Holds everything but the backdrop, so one call shows or hides all controls.
    content_ = new QWidget;
    outer->addWidget(content_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    title_ = make_text(14, 600, color::kSurface, true);
    header->addWidget(title_, 1);
    // The group swallows presses (also in the gaps), so none reaches the backdrop.
    auto* group = new kit::Pressable(Axis::Row);
    // The group has no press action of its own, so it takes the cursor of its parent.
    group->unsetCursor();
    BoxStyle group_style;
    group_style.gap = 10;
    group->set_style(group_style);
    auto* open = new kit::Pressable(Axis::Row);
    open->setObjectName(QStringLiteral("lb-open-sys"));
    BoxStyle open_style = header_button();
    open_style.background = color::kAccent;
    open->set_style(open_style);
    open->add(make_icon(app::IconName::ExternalLink, 13, color::kSurface));
    open_label_ = make_text(12, 400, color::kSurface, false);
    open->add(open_label_);
    open->on_press([this] { open_with_system(); });
    group->add(open);
    auto* close = new GlassButton(0x24);
    close->setObjectName(QStringLiteral("lb-close"));
    close->set_style(header_button());
    close->add(make_icon(app::IconName::X, 13, color::kSurface));
    close_label_ = make_text(12, 400, color::kSurface, false);
    close->add(close_label_);
    close->on_press([this] { close_lightbox(); });
    group->add(close);
    header->addWidget(group);
    column->addLayout(header);

    auto* middle = new QHBoxLayout;
    middle->setContentsMargins(0, 16, 0, 0);  // the backdrop's bottom padding follows below
    middle->setSpacing(16);
    auto* prev = step_button("lb-prev", app::IconName::ChevronLeft);
    prev->on_press([this] { step(-1); });
    middle->addWidget(prev, 0, Qt::AlignVCenter);
    // The picture area stops presses beside a narrow picture too.
    auto* area = new kit::Pressable(Axis::Row);
    area->setObjectName(QStringLiteral("lb-picture-area"));
    area->unsetCursor();
    picture_ = new kit::ImageView(loader, kit::ImageFit::Contain);
    area->add(picture_, 1);
    // With no alignment the picture widget fills the whole area; an aligned widget would be held
    // to its size hint, leaving less space to fit the photo into.
    area->box_layout()->setAlignment(picture_, {});
    middle->addWidget(area, 1);
    auto* next = step_button("lb-next", app::IconName::ChevronRight);
    next->on_press([this] { step(+1); });
    middle->addWidget(next, 0, Qt::AlignVCenter);
    column->addLayout(middle, 1);
    column->addSpacing(16);
    // Must agree with showing_ starting as false: sync() touches these two settings only when that
    // flag changes, so a first sync without a photo would not correct them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    content_->hide();
}

void LightboxView::sync(const ViewContext& ctx) {
    const app::LarkhomeApp& app = ctx.app;
    const std::size_t n = app.lightbox_items().size();
    const std::optional<std::size_t> index = app.lightbox_index();
    // With 5 photos, index 4 shows the last one and index 5 shows nothing. An empty list never
    // shows.
    const bool showing = index && *index < n;
    if (showing != showing_) {
        showing_ = showing;
        // Nothing drawn and no press kept: the window below gets them all.
        setAttribute(Qt::WA_TransparentForMouseEvents, !showing);
        content_->setVisible(showing);
        update();
    }
    // The texts, the picture and shown_ keep their last values while hidden, out of reach because
    // the controls are hidden too.
    if (!showing) return;
    const std::size_t i = *index;  // NOLINT(bugprone-unchecked-optional-access): `showing` checked it
    // A copy, so the open button acts on the photo on screen even if the app's list changes before
    // the next sync.
    shown_ = app.lightbox_items()[i];
    const bool zh = ctx.frame.is_zh;
    title_->set_text(qstr(lightbox_title(shown_.name, i, n)));
    open_label_->set_text(pick(zh, "系统预览打开", "Open in Viewer"));
    close_label_->set_text(pick(zh, "关闭 (Esc)", "Close (Esc)"));
    picture_->set_path(qstr(shown_.path));
}

// Paints the backdrop only; the controls are child widgets drawn on top of it. While not showing,
// nothing is painted and the window below stays visible.
void LightboxView::paintEvent(QPaintEvent*) {
    if (showing_) QPainter(this).fillRect(rect(), theme::rgba(color::kText, 0xE6));
}

void LightboxView::mousePressEvent(QMouseEvent* event) {
    // Only presses that no inner element kept reach the backdrop.
    if (showing_ && event->button() == Qt::LeftButton) close_lightbox();
    // Accepted for other mouse buttons as well, so a right press on the backdrop does not go on to
    // the parent widget.
    event->accept();
}

void LightboxView::close_lightbox() {
    auto app = app_.lock();
    if (!app) return;
    app->close_lightbox();
}

// Passes on only the direction, -1 or +1; the new index is worked out by the app.
void LightboxView::step(int delta) {
    auto app = app_.lock();
    if (!app) return;
    app->step_lightbox(delta);
}

// Uses the stored copy rather than looking the index up again.
void LightboxView::open_with_system() {
    if (auto app = app_.lock()) app->open_resource_with_system(shown_);
}

}  // namespace larkhome::ui::views
