/*
 * Builds a pressable row from an optional icon and an optional label and colours both together. A
 * size of 0 in the constructor leaves that part out, and its setter then does nothing. base_ holds
 * the fixed padding, radius and gap, to which set_look() adds the changing colours.
 */
#include "ui/now_playing/icon_text_button.h"

#include "ui/kit/icon.h"
#include "ui/kit/text_line.h"

namespace larkhome::ui::now_playing {

IconTextButton::IconTextButton(const char* id, kit::Edges padding, int radius, int gap, int icon_size,
                               int text_size, LabelSide side, QWidget* parent)
    : kit::Pressable(kit::Axis::Row, parent), icon_size_(icon_size), text_size_(text_size) {
    setObjectName(QString::fromLatin1(id));
    base_.padding = padding;
    base_.radius = radius;
    base_.gap = gap;
    set_style(base_);
    if (icon_size > 0) icon_ = new kit::IconView(this);
    if (text_size > 0) {
        label_ = new kit::TextLine(this);
        label_->set_shrinkable(false);
        label_->set_font_spec(text_size, look_.weight);
    }
    // The order of the add() calls puts the label before or after the icon.
    if (side == LabelSide::BeforeIcon && label_) add(label_);
    if (icon_) add(icon_);
    if (side == LabelSide::AfterIcon && label_) add(label_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void IconTextButton::set_icon(const QString& path) {
    if (!icon_) return;
    // Remembered so that set_look() can set the same icon again in a new colour.
    icon_path_ = path;
    icon_->set_icon(path, icon_size_, look_.color);
}

void IconTextButton::set_text(const QString& text) {
    if (label_) label_->set_text(text);
}

void IconTextButton::set_look(const ButtonLook& look) {
    look_ = look;
    // Starts from base_ each time, so nothing of an earlier look is carried over.
    kit::BoxStyle s = base_;
    s.background = look.background;
    s.hover_background = look.hover;
    set_style(s);
    if (icon_ && !icon_path_.isEmpty()) icon_->set_icon(icon_path_, icon_size_, look.color);
    if (label_) {
        label_->set_color(look.color);
        label_->set_font_spec(text_size_, look.weight);
    }
}

}  // namespace larkhome::ui::now_playing
