/*
 * Fills a pressable row with an icon and a label that both exist from the start and are hidden
 * while empty, so the layout spends no gap on the missing one.
 */
#include "ui/kit/chip.h"

#include "ui/kit/icon.h"
#include "ui/kit/text_line.h"

namespace larkhome::ui::kit {

Chip::Chip(const char* object_name, QWidget* parent) : Pressable(Axis::Row, parent) {
    if (object_name) setObjectName(QString::fromUtf8(object_name));
    icon_ = new IconView;
    icon_->hide();
    label_ = new TextLine;
    // The chip keeps its full text width; it is the surroundings that must give way.
    label_->set_shrinkable(false);
    add(icon_);
    add(label_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Chip::set_icon(const QString& path, int size, std::uint32_t rgb) {
    icon_->set_icon(path, size, rgb);
    // Acts only when the hidden state differs from the path being empty.
    if (icon_->isHidden() != path.isEmpty()) icon_->setVisible(!path.isEmpty());
}

void Chip::set_label(const QString& text, int pixel_size, int weight, std::uint32_t rgb) {
    label_->set_text(text);
    label_->set_font_spec(pixel_size, weight);
    label_->set_color(rgb);
    if (label_->isHidden() != text.isEmpty()) label_->setVisible(!text.isEmpty());
}

}  // namespace larkhome::ui::kit
