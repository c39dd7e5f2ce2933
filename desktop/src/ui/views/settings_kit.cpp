#include "ui/views/settings_kit.h"

#include "ui/kit/text_line.h"
#include "ui/theme.h"

namespace larkhome::ui::views {

namespace c = theme::color;

WrapText::WrapText(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    set_color(c::kText);
    set_font_spec(12);
}

void WrapText::set_text(const QString& text) {
    if (text != QLabel::text()) setText(text);
}

void WrapText::set_color(std::uint32_t rgb) {
    if (rgb == color_) return;
    color_ = rgb;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, theme::rgb(rgb));
    setPalette(p);
}

void WrapText::set_font_spec(int pixel_size, int weight) {
    if (pixel_size == pixel_size_ && weight == weight_) return;
    pixel_size_ = pixel_size;
    weight_ = weight;
    setFont(theme::font(pixel_size, weight));
}

kit::BoxStyle card_style() {
    auto s = kit::BoxStyle().with_padding(kit::Edges::all(18)).with_radius(14).with_background(c::kSurface);
    s.border_all(1, c::kBorder);
    return s;
}

CenteredButton::CenteredButton(const char* object_name, QWidget* parent)
    : kit::Pressable(kit::Axis::Row, parent) {
    setObjectName(QString::fromLatin1(object_name));
    label_ = new kit::TextLine;
    label_->set_shrinkable(false);
    add_stretch();
    add(label_);
    add_stretch();
}

void CenteredButton::set_label(const QString& text, int pixel_size, int weight, std::uint32_t rgb) {
    label_->set_text(text);
    label_->set_font_spec(pixel_size, weight);
    label_->set_color(rgb);
}

}  // namespace larkhome::ui::views
