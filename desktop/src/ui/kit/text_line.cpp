/*
 * Keeps a QLabel to a single line of plain text and shortens that text only while painting. The
 * stored text stays whole apart from its line breaks, and shown_text() works out from the current
 * width what fits; painting, elided() and the tool tip all decide by that one result. The setters
 * return early on an unchanged value, so calling them again costs no layout or repaint.
 */
#include "ui/kit/text_line.h"

#include "ui/theme.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

namespace larkhome::ui::kit {

QString one_line(const QString& text) {
    static const auto is_break = [](QChar ch) {
        const char16_t u = ch.unicode();
        return u == u'\n' || u == u'\r' || u == u'\v' || u == u'\f' || u == 0x85 || u == 0x2028 ||
               u == 0x2029;
    };
    qsizetype i = 0;
    while (i < text.size() && !is_break(text[i])) ++i;
    if (i == text.size()) return text;  // the usual case: no copy
    QString out;
    out.reserve(text.size());
    for (qsizetype j = 0; j < text.size(); ++j) {
        if (!is_break(text[j])) {
            // The CR of a CR LF pair adds nothing and its LF gives the space: "a\r\nb" becomes "a
            // b", while "a\n\nb" gets two spaces.
            out += text[j];
        } else if (!(text[j] == u'\r' && j + 1 < text.size() && text[j + 1] == u'\n')) {
            out += QLatin1Char(' ');
        }
    }
    return out;
}

TextLine::TextLine(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
    // Inside a scroll area's viewport (Base background) a label would otherwise draw with the
    // palette's Text colour and never show the colour set here.
    setForegroundRole(QPalette::WindowText);
    set_color(theme::color::kText);
    // pixel_size_ starts at -1, so this first call gets past the equality check and the font is
    // really set.
    set_font_spec(14);
}

void TextLine::set_text(const QString& text) {
    const QString line = one_line(text);
    // Compared after the breaks are replaced, so texts that differ only in the kind of line break
    // count as equal.
    if (line != QLabel::text()) setText(line);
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
    // Width 0 lets a layout squeeze the line below its text width; the height is kept so that the
    // line does not collapse.
    return shrinkable_ ? QSize(0, hint.height()) : hint;
}

QString TextLine::shown_text() const {
    const int room = contentsRect().width();
    const QFontMetrics fm = fontMetrics();
    // Text that fits comes back unchanged and so equals text(), which is how elided() and
    // paintEvent() know that nothing was cut.
    return fm.horizontalAdvance(text()) <= room ? text() : fm.elidedText(text(), Qt::ElideRight, room);
}

bool TextLine::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip || !toolTip().isEmpty()) return QLabel::event(event);
    if (!elided()) {
        // Nothing hidden here: whatever holds the line may have a tip of its own.
        event->ignore();
        return false;
    }
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
    return true;
}

void TextLine::paintEvent(QPaintEvent* event) {
    const QString shown = shown_text();
    // Whole text is left to QLabel, which honours the horizontal alignment.
    if (shown == text()) {
        QLabel::paintEvent(event);
        return;
    }
    // Shortened text starts at the left edge whatever the alignment: its start is what is read.
    QPainter p(this);
    const Qt::Alignment align = Qt::AlignLeft | (alignment() & Qt::AlignVertical_Mask);
    style()->drawItemText(&p, contentsRect(), int(align), palette(), isEnabled(), shown, foregroundRole());
}

}  // namespace larkhome::ui::kit
