/*
 * Draws and drives a single-line text field whose text, caret and selection live in a
 * TextInputModel that the widget only refers to. Key presses, mouse presses and input method
 * events change the model and then reach edited(), which asks for a repaint and has the input
 * method query the field again. Painting stores what it drew in the drawn_ members, and sync()
 * compares the model with them to notice changes made elsewhere. The model's caret and selection
 * are byte offsets while Qt counts UTF-16 units, so the input method code converts at that border.
 */
#include "ui/text_input_widget.h"

#include "ui/key_names.h"
#include "ui/theme.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace larkhome::ui {

namespace {
constexpr int kHeight = 36;
constexpr int kPaddingX = 12;
constexpr int kRadius = 8;
constexpr qreal kCaretWidth = 1.5;
constexpr int kCaretHeight = 16;

QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

TextInputWidget::TextInputWidget(app::TextInputModel& model, app::TextClipboard& clipboard, QWidget* parent)
    : QWidget(parent), model_(model), clipboard_(clipboard) {
    // Without this attribute Qt sends the widget no input method events, and composed text could
    // not be entered.
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    setFont(theme::font(14));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(kHeight);
}

QSize TextInputWidget::sizeHint() const { return {160, kHeight}; }
// The zero minimum width lets a layout squeeze the field; an empty field then elides its hint.
QSize TextInputWidget::minimumSizeHint() const { return {0, kHeight}; }

// Adds up what the focused empty field paints: both paddings, the caret, its gap of 1 and the
// hint. A hint 100.2 wide gives 24 + ceil(102.7) = 127, which leaves the hint 100.5, so it is not
// elided.
int TextInputWidget::width_for_placeholder() const {
    const QFontMetricsF fm(font());
    const qreal text = fm.horizontalAdvance(q(model_.placeholder));
    return 2 * kPaddingX + static_cast<int>(std::ceil(kCaretWidth + 1 + text));
}

// Compares against the last paint, not the last sync, so calling it on every frame costs no
// repaint while the shown values stand.
void TextInputWidget::sync() {
    if (model_.content != drawn_content_ || model_.placeholder != drawn_placeholder_ ||
        model_.selected_range != drawn_selection_)
        update();
}

void TextInputWidget::edited() {
    update();
    // The input method serves the focused widget, so an unfocused field has nothing to report.
    // ImQueryInput makes it read the caret, surrounding text and selection again.
    if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryInput);
}

QRect TextInputWidget::text_rect() const { return rect().adjusted(kPaddingX, 0, -kPaddingX, 0); }

void TextInputWidget::paintEvent(QPaintEvent*) {
    drawn_content_ = model_.content;
    drawn_placeholder_ = model_.placeholder;
    drawn_selection_ = model_.selected_range;
    const bool focused = hasFocus();

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath outer, inner;
    // The border is two stacked fills: the inner shape is 1 smaller on each side with its radius
    // reduced to match, leaving a ring of the outer colour.
    outer.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    inner.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kRadius - 1, kRadius - 1);
    p.fillPath(outer, theme::rgb(focused ? theme::color::kAccent : theme::color::kBorder));
    p.fillPath(inner, theme::rgb(theme::color::kSurface));

    const QRect row = text_rect();
    p.setClipRect(row);
    const QFontMetricsF fm(font());
    const qreal cy = row.center().y() + 0.5;
    // Centres the ascent and descent together on cy: with ascent 13 and descent 4 the baseline
    // lies 4.5 below cy, and the glyph box reaches 8.5 to either side.
    const qreal baseline = cy + (fm.ascent() - fm.descent()) / 2;
    auto caret_at = [&](qreal x) {
        p.fillRect(QRectF(x, cy - kCaretHeight / 2.0, kCaretWidth, kCaretHeight),
                   theme::rgb(theme::color::kAccent));
    };

    if (model_.content.empty()) {
        qreal x = row.left();
        if (focused) {
            caret_at(x);
            x += kCaretWidth + 1;
        }
        // A narrow field (the top bar gives its room to the title) ends its hint in "…"
        // instead of cutting a character in half.
        p.setPen(theme::rgb(theme::color::kMuted));
        // QRect::right() is the last pixel inside the row, so the 1 is added to get its outer
        // edge.
        p.drawText(QPointF(x, baseline),
                   fm.elidedText(q(model_.placeholder), Qt::ElideRight, row.right() + 1 - x));
        return;
    }
    // A full selection is shown as a tinted pill in place of the caret. It starts at the row's
    // left edge whatever scroll_x_ is, and leaves scroll_x_ unchanged.
    if (focused && model_.whole_text_selected()) {
        const QString text = q(model_.displayed_text());
        const QRectF pill(row.left(), cy - fm.height() / 2 - 1, fm.horizontalAdvance(text) + 4,
                          fm.height() + 2);
        QPainterPath path;
        path.addRoundedRect(pill, 3, 3);
        p.fillPath(path, theme::rgb(theme::color::kAccentSoft));
        p.setPen(theme::rgb(theme::color::kAccent));
        p.drawText(QPointF(row.left() + 2, baseline), text);
        return;
    }
    const auto [before, after] = model_.displayed_parts();
    const QString b = q(before), a = q(after);
    // The width of the text before the caret is the caret's unscrolled position. In a row 100
    // wide, a caret at 250 sets the scroll to 152 and shows at 98, leaving 2 for its own width;
    // moving it back to 120 sets the scroll to 120 and shows it at the left edge.
    const qreal caret_x = fm.horizontalAdvance(b);
    // Keep the caret in view: scroll only as far as needed.
    if (caret_x - scroll_x_ > row.width() - 2) scroll_x_ = static_cast<int>(caret_x - row.width() + 2);
    if (caret_x < scroll_x_) scroll_x_ = static_cast<int>(caret_x);
    const qreal x0 = row.left() - scroll_x_;
    p.setPen(theme::rgb(theme::color::kText));
    p.drawText(QPointF(x0, baseline), b);
    if (focused) caret_at(x0 + caret_x);
    // The tail moves right by the caret's width while focused, so the caret does not cover its
    // first glyph.
    p.drawText(QPointF(x0 + caret_x + (focused ? kCaretWidth : 0), baseline), a);
}

// Tries typing first, then named keys for the model. An ignored event travels on to the parent
// widget, so each path must accept or ignore explicitly.
void TextInputWidget::keyPressEvent(QKeyEvent* event) {
    // Printable text without Control/Meta is typing (the input method sends composed text
    // through inputMethodEvent instead).
    if (auto text = typed_text(event->modifiers(), event->text())) {
        model_.replace_text_in_range(std::nullopt, text->toStdString());
        edited();
        event->accept();
        return;
    }
    const auto key = key_down_from(event->key(), event->modifiers(), event->text());
    if (!key) {
        event->ignore();
        return;
    }
    const app::KeyOutcome outcome = model_.on_key_down(*key, clipboard_);
    // Redrawing and stopping are separate answers: a key may change the field and still travel on
    // to the parent.
    if (outcome.redraw) edited();
    if (outcome.stop)
        event->accept();
    else
        event->ignore();  // on to the window root's shortcuts
}

void TextInputWidget::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    // The model gets no position, so it makes no difference where in the field the press lands.
    model_.click();
    edited();
    event->ignore();  // the press goes on to the elements around the field
}

// The border colour, caret and selection pill are painted from hasFocus(), so gaining and losing
// focus both repaint.
void TextInputWidget::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void TextInputWidget::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

// One event may carry a replacement, a commit and a new composition; they are applied in that
// order, because each is placed relative to the result of the one before.
void TextInputWidget::inputMethodEvent(QInputMethodEvent* e) {
    const std::string commit = e->commitString().toStdString();
    const std::string preedit = e->preeditString().toStdString();
    // Read before any edit, since the edits below can change the marked range.
    const bool had_marked = model_.marked_range.has_value();
    std::optional<app::Utf16Range> replace;  // a surrounding-text edit relative to the caret
    if (e->replacementLength() > 0) {
        // The replacement offset counts from the caret in the text without the composition, so the
        // old composition is emptied before the caret is measured.
        if (had_marked) model_.replace_and_mark_text_in_range(std::nullopt, "", std::nullopt);
        const auto caret16 =
            static_cast<qsizetype>(model_.range_to_utf16({model_.caret(), model_.caret()}).start);
        // With the caret at 5, a start of -2 and a length of 2 give the range 3 to 5. The sum is
        // held at 0 while still signed, because a negative value would turn into a huge unsigned
        // offset.
        const auto from = static_cast<std::size_t>(std::max<qsizetype>(0, caret16 + e->replacementStart()));
        replace = app::Utf16Range{from, from + static_cast<std::size_t>(e->replacementLength())};
    }
    // An empty commit with a range deletes that range; a commit without one leaves the place to
    // the model.
    if (!commit.empty() || replace) model_.replace_text_in_range(replace, commit);
    if (!preedit.empty()) {
        std::optional<app::Utf16Range> caret;
        // The cursor attribute counts UTF-16 units inside the composition. Without one the caret
        // stays unset, and if several appear the last one wins.
        for (const auto& a : e->attributes())
            if (a.type == QInputMethodEvent::Cursor && a.start >= 0)
                caret = app::Utf16Range{static_cast<std::size_t>(a.start), static_cast<std::size_t>(a.start)};
        model_.replace_and_mark_text_in_range(std::nullopt, preedit, caret);
    } else if (commit.empty() && !replace && had_marked) {
        model_.replace_and_mark_text_in_range(std::nullopt, "", std::nullopt);  // cancelled
    }
    e->accept();
    edited();
}

QVariant TextInputWidget::inputMethodQuery(Qt::InputMethodQuery query) const {
    // While composing, Qt expects the text without the composition and the caret at its start.
    std::string surrounding = model_.ime_surrounding_text();
    std::size_t caret16 = model_.range_to_utf16({model_.caret(), model_.caret()}).start;
    std::size_t anchor16 = model_.range_to_utf16(model_.selected_range).start;
    // A masked field skips this step and keeps what ime_surrounding_text() gave.
    if (!model_.masked && model_.marked_range) {
        const app::ByteRange m = *model_.marked_range;
        const std::size_t start = model_.clamp_offset(m.start), end = model_.clamp_offset(m.end);
        if (start <= end) {
            // Cuts the composition out: content "abXYcd" with bytes 2 to 4 marked gives "abcd"
            // with caret and anchor at 2. The offsets are clamped first because substr throws when
            // its start lies past the end.
            surrounding = model_.content.substr(0, start) + model_.content.substr(end);
            caret16 = anchor16 = model_.range_to_utf16({start, start}).start;
        }
    }
    switch (query) {
        case Qt::ImEnabled: return true;
        case Qt::ImHints:
            return model_.masked ? QVariant(int(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                                Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase))
                                 : QVariant(int(Qt::ImhNone));
        // Any range's bounds are the whole field's; the candidate window opens below it.
        case Qt::ImCursorRectangle: return rect();
        case Qt::ImSurroundingText: return QString::fromStdString(surrounding);
        case Qt::ImCursorPosition: return static_cast<int>(caret16);
        case Qt::ImAnchorPosition: return static_cast<int>(anchor16);
        case Qt::ImCurrentSelection: {
            // The selected text of a masked field is not handed to the input method.
            if (model_.masked) return QString();
            const app::Utf16Range sel = model_.selected_text_range();
            app::Utf16Range used;
            return QString::fromStdString(model_.text_for_range(sel, &used));
        }
        // An invalid QVariant reports no length limit.
        case Qt::ImMaximumTextLength: return QVariant();
        default: return QWidget::inputMethodQuery(query);
    }
}

}  // namespace larkhome::ui
