/*
 * Builds one card's widgets a single time and then refills them for whichever item the list binds
 * to it. The constructor lays out the fixed parts, and bind() stores the binding and sets the
 * texts, icons, colours and object names that depend on it. Both bind() and a resize end in
 * fit_buttons(), which weighs the name's room against the reveal button's label. The press
 * handlers read the stored binding at the time of the press, so a reused card acts on the item it
 * shows now.
 */
#include "ui/views/library_row.h"

#include "app/file_size.h"
#include "app/larkhome_app.h"
#include "ui/icons.h"
#include "ui/kit/icon.h"
#include "ui/kit/pressable.h"
#include "ui/kit/text_line.h"
#include "ui/theme.h"
#include "ui/views/library_parts.h"
#include "ui/views/library_rows.h"

namespace larkhome::ui::views {

namespace {

BoxStyle gap(int g) {
    BoxStyle s;
    s.gap = g;
    return s;
}

// Both buttons of a card share the vertical padding of 6, so they differ only in side padding and
// background.
BoxStyle button_style(int pad_x, std::uint32_t background) {
    BoxStyle s;
    s.padding = Edges::xy(pad_x, 6);
    s.radius = 8;
    s.gap = 5;
    s.background = background;
    return s;
}

}  // namespace

LibraryRow::LibraryRow(std::weak_ptr<app::LarkhomeApp> app, QWidget* parent)
    : QWidget(parent), app_(std::move(app)) {
    // The bottom padding lies inside the row: of the 74 pixels of kHeight the card itself gets 64.
    auto* row = new kit::Box(Axis::Column, this);
    BoxStyle row_style;
    row_style.padding.bottom = 10;  // the gap between cards
    row->set_style(row_style);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(row);

    card_ = new kit::Box(Axis::Row);
    row->add(card_, 1);

    auto* left = new kit::Box(Axis::Row);
    left->set_style(gap(12));
    left->setMinimumWidth(0);
    icon_box_ = new kit::Box(Axis::Row);
    icon_box_->setFixedSize(42, 38);
    kind_icon_ = new kit::IconView;
    icon_box_->add(kind_icon_, 0, Qt::AlignCenter);
    left->add(icon_box_);

    auto* column = new kit::Box(Axis::Column);
    column->set_style(gap(3));
    name_ = make_text(14, 600, color::kText, true);
    name_->setObjectName(QStringLiteral("res-name"));
    column->add(name_);
    // The folder text may shrink and the size text may not, so a long folder name is cut before
    // the file size is. The stretch at the end keeps both to the left.
    auto* detail = new kit::Box(Axis::Row);
    detail->set_style(gap(10));
    auto* folder_part = new kit::Box(Axis::Row);
    folder_part->set_style(gap(5));
    folder_part->add(make_icon(app::IconName::Folder, 13, color::kMuted));
    folder_ = make_text(12, 400, color::kSecondary, true);
    folder_part->add(folder_, 1);
    detail->add(folder_part, 0);
    size_ = make_text(12, 400, color::kSecondary, false);
    detail->add(size_);
    detail->add_stretch();
    column->add(detail);
    left->add(column, 1);
    card_->add(left, 1);

    auto* buttons = new kit::Box(Axis::Row);
    buttons->set_style(gap(8));
    reveal_ = new kit::Pressable(Axis::Row);
    reveal_->set_style(button_style(10, color::kNeutral));
    reveal_->add(make_icon(app::IconName::FolderOpen, 13, color::kSecondary));
    reveal_label_ = make_text(12, 400, color::kSecondary, false);
    reveal_->add(reveal_label_);
    reveal_->set_propagates(true);
    reveal_->on_press([this] { press_reveal(); });
    buttons->add(reveal_);
    action_ = new kit::Pressable(Axis::Row);
    action_icon_ = new kit::IconView;
    action_->add(action_icon_);
    action_label_ = make_text(12, 600, color::kSurface, false);
    action_->add(action_label_);
    action_->set_propagates(true);
    action_->on_press([this] { press_action(); });
    buttons->add(action_);
    card_->add(buttons);
}

// Sets every value that depends on the item, since the card may still carry the look of the item
// bound before it.
void LibraryRow::bind(RowBinding b) {
    binding_ = std::move(b);
    // Taken after the move, so it refers to the row's own copy and not to the emptied argument.
    const ResourceItem& item = binding_.item;
    const RowKind kind = row_kind(item.type);
    // A video or image never counts as current, even if its id equals the playing track's.
    const bool current = kind == RowKind::Audio && binding_.current_id && *binding_.current_id == item.id;
    const RowLook look = row_look(kind, current, binding_.playing);
    const QString id = qstr(item.id);

    card_->setObjectName(QStringLiteral("res-") + id);
    BoxStyle card;
    card.padding = Edges::xy(14, 0);
    card.gap = 12;
    card.radius = 12;
    card.background = color::kSurface;
    card.border_all(1, current ? color::kAccent : color::kBorder);
    card_->set_style(card);

    BoxStyle box;
    box.radius = 8;
    box.background = look.icon_box_background;
    icon_box_->set_style(box);
    kind_icon_->set_icon(icon_asset(look.kind_icon), 18, look.kind_color);

    name_->set_text(qstr(item.name));
    name_->set_color(current ? color::kAccent : color::kText);
    folder_->set_text(qstr(item.folder));
    size_->set_text(qstr(app::format_file_size(item.size)));

    reveal_->setObjectName(QStringLiteral("reveal-") + id);
    const QString reveal = pick(binding_.is_zh, "文件管理器定位", "Show in File Manager");
    reveal_label_->set_text(reveal);
    if (reveal_->toolTip() != reveal) reveal_->setToolTip(reveal);

    action_->setObjectName(QStringLiteral("act-") + id);
    action_->set_style(button_style(12, look.action_background));
    action_icon_->set_icon(icon_asset(look.action_icon), 13, look.action_color);
    action_label_->set_color(look.action_color);
    action_label_->set_text(pick(binding_.is_zh, look.action_zh, look.action_en));
    // The language and the kind of file change the button widths without a resize event, so the
    // fit is measured again here. This also corrects a resize that came before the first bind,
    // when the card had no padding or border yet.
    fit_buttons(width());
}

void LibraryRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fit_buttons(width());
}

// Adds up what the card needs with the full reveal label and compares it with the row's width. The
// frame is 14 + 14 padding and 1 + 1 border, 30 in all; the left part is 42 for the icon box, 12
// gap and 120 for the name, 174. With a reveal button of 150 and an action button of 90, the
// buttons take 248 with their gap of 8, so the label needs a row of 30 + 174 + 12 + 248 = 464
// pixels.
void LibraryRow::fit_buttons(int width) {
    const BoxStyle& card = card_->style();
    const int frame = card.padding.left + card.padding.right + card.left.width + card.right.width;
    const int left = icon_box_->width() + card.gap + kMinNameRoom;
    const int reveal_label = reveal_label_->sizeHint().width() + reveal_->style().gap;
    // A hidden label is not part of the button's size hint, so its width and gap are added back.
    // Without this the limit would drop once the label is hidden, and the label could flip on and
    // off at the same width.
    const int reveal_full = reveal_->sizeHint().width() + (reveal_label_->isHidden() ? reveal_label : 0);
    const int buttons = reveal_full + 8 + action_->sizeHint().width();
    const bool room = width >= frame + left + card.gap + buttons;
    // Hidden with room, or shown without it, are the two states that need a change; otherwise the
    // layout is left alone.
    if (reveal_label_->isHidden() == room) reveal_label_->setVisible(room);
}

void LibraryRow::press_reveal() {
    if (auto app = app_.lock()) app->reveal_in_finder(binding_.item.path);
}

void LibraryRow::press_action() {
    auto app = app_.lock();
    if (!app) return;
    const ResourceItem& item = binding_.item;
    switch (row_kind(item.type)) {
        case RowKind::Audio: {
            // The app receives its own vector, as the bound list is shared and const. A missing
            // list gives an empty queue.
            std::vector<ResourceItem> queue =
                binding_.audio ? binding_.audio->to_vector() : std::vector<ResourceItem>{};
            // Looked up before the queue is moved away. If the item is not in the audio list, the
            // index is 0 and playback is asked to start at the first entry.
            const std::size_t start = index_of_id(queue, item.id);
            app->play_list(std::move(queue), start);
            return;
        }
        case RowKind::Image: {
            std::vector<ResourceItem> photos =
                binding_.images ? binding_.images->to_vector() : std::vector<ResourceItem>{};
            const std::size_t index = index_of_id(photos, item.id);
            app->open_lightbox(std::move(photos), index);
            return;
        }
        case RowKind::Video:
        case RowKind::Other: app->open_resource_with_system(item); return;
    }
}

}  // namespace larkhome::ui::views
