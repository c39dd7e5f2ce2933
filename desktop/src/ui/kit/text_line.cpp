#include "ui/kit/text_line.h"

#include "ui/theme.h"

namespace larkhome::ui::kit {

TextLine::TextLine(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
    set_color(theme::color::kText);
    set_font_spec(14);
}

void TextLine::set_text(const QString& text) {
    if (text != QLabel::text()) setText(text);
}

void TextLine::set_color(std::uint32_t rgb) {
    if (rgb == color_) return;
    color_ = rgb;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, theme::rgb(rgb));
    setPalette(p);
}

void TextLine::set_font_spec(int pixel_size, int weight) {
    if (pixel_size == pixel_size_ && weight == weight_) return;
    pixel_size_ = pixel_size;
    weight_ = weight;
    setFont(theme::font(pixel_size, weight));
}

void TextLine::set_shrinkable(bool shrinkable) {
    if (shrinkable == shrinkable_) return;
    shrinkable_ = shrinkable;
    setSizePolicy(shrinkable ? QSizePolicy::Preferred : QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateGeometry();
}

QSize TextLine::minimumSizeHint() const {
    const QSize hint = QLabel::minimumSizeHint();
    return shrinkable_ ? QSize(0, hint.height()) : hint;
}

}  // namespace larkhome::ui::kit
