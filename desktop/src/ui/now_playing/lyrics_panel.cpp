/*
 * Shows a track's lyrics as a column of clickable labels and keeps one of them highlighted. sync()
 * is the way in for data: it rebuilds the rows when the list differs, then moves the highlight
 * from one row to another. rows_, active_ and pending_scroll_ belong together, since both indices
 * refer to rows_ and are checked against its size before use. Scroll requests are stored and
 * carried out later, because a row has no usable geometry until it is laid out and the panel is
 * visible.
 */
#include "ui/now_playing/lyrics_panel.h"

#include "ui/kit/box.h"
#include "ui/now_playing/icon_text_button.h"
#include "ui/now_playing/playback_values.h"
#include "ui/theme.h"

#include <QLabel>
#include <QMouseEvent>
#include <QTimer>

namespace larkhome::ui::now_playing {
namespace {

namespace c = theme::color;
// Opaque mixes worked out at compile time: 0x60 of 255 is about 38% white over the dark
// background, 0xC7 about 78%.
constexpr std::uint32_t kOtherLine = over(0xFFFFFF, 0x60, c::kDarkBackground);
constexpr std::uint32_t kHoverLine = over(0xFFFFFF, 0xC7, c::kDarkBackground);

void set_label_colour(QLabel* l, std::uint32_t rgb) {
    QPalette p = l->palette();
    if (p.color(QPalette::WindowText) == theme::rgb(rgb)) return;
    p.setColor(QPalette::WindowText, theme::rgb(rgb));
    l->setPalette(p);
}

// One lyric line: wraps, reacts to hover while not active, seeks on a press.
class LineLabel : public QLabel {
public:
    // `seek` points at the panel's own seek_to_ and is not copied per line, so that function must
    // outlive the presses on this row.
    LineLabel(double secs, std::function<void(double)>* seek, QWidget* parent)
        : QLabel(parent), secs_(secs), seek_(seek) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setContentsMargins(0, 4, 0, 4);
        setAttribute(Qt::WA_Hover);
    }
    void set_active(bool active) {
        active_ = active;
        setFont(active ? theme::font(20, 700) : theme::font(15, 400));
        // An inactive line takes its colour from hovered_, so a line that loses the highlight
        // under the pointer goes straight to the hover colour.
        set_label_colour(this, active ? c::kDarkAccent : (hovered_ ? kHoverLine : kOtherLine));
    }

protected:
    void enterEvent(QEnterEvent*) override {
        hovered_ = true;
        if (!active_) set_label_colour(this, kHoverLine);
    }
    void leaveEvent(QEvent*) override {
        hovered_ = false;
        if (!active_) set_label_colour(this, kOtherLine);
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton) return e->ignore();
        e->accept();  // the layer's own handler never sees it
        if (*seek_) (*seek_)(secs_);
    }

private:
    double secs_;
    std::function<void(double)>* seek_;
    bool active_ = false;
    bool hovered_ = false;
};

}  // namespace

LyricsPanel::LyricsPanel(std::function<void(double)> seek_to, QWidget* parent)
    : kit::ScrollPane(parent), seek_to_(std::move(seek_to)) {
    setObjectName(QStringLiteral("np-lyrics-scroller"));
    setFrameShape(QFrame::NoFrame);
    // The lines follow playback; the wheel still scrolls, without a bar beside them.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    viewport()->setAutoFillBackground(false);
    content_ = new kit::Box(kit::Axis::Column);
    kit::BoxStyle s;
    s.padding = kit::Edges{0, 110, 0, 110};
    s.gap = 16;
    content_->set_style(s);
    content_->setAutoFillBackground(false);
    hint_ = new QLabel(content_);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setAlignment(Qt::AlignHCenter);
    hint_->setWordWrap(true);
    hint_->setContentsMargins(0, 48, 0, 48);
    hint_->setFont(theme::font(14));
    set_label_colour(hint_, c::kMuted);
    content_->add(hint_);
    // rebuild() relies on this stretch staying the last item: it inserts rows just before it.
    content_->box_layout()->addStretch(1);
    set_content(content_);
}

void LyricsPanel::rebuild(const std::vector<LyricLine>& lines) {
    // Deleting a widget also takes it out of its parent's layout, which leaves the hint and the
    // stretch; the dangling pointers must then be cleared.
    for (QLabel* row : rows_) delete row;
    rows_.clear();
    ++rebuilds_;
    rows_.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto* row = new LineLabel(lines[i].time_secs, &seek_to_, content_);
        row->setObjectName(QStringLiteral("np-lyric-%1").arg(i));
        row->setText(QString::fromStdString(lines[i].text));
        row->set_active(false);
        // Before the trailing stretch.
        content_->box_layout()->insertWidget(content_->box_layout()->count() - 1, row);
        rows_.push_back(row);
    }
}

void LyricsPanel::style_line(std::size_t index, bool active) {
    if (index < rows_.size()) static_cast<LineLabel*>(rows_[index])->set_active(active);
}

void LyricsPanel::sync(const audio::SharedList<LyricLine>& lines, std::optional<std::size_t> active,
                       bool has_current, bool is_zh) {
    // built_ forces the first build, when an incoming list could already equal the default lines_.
    if (!built_ || lines != lines_) {
        lines_ = lines;
        built_ = true;
        rebuild(lines_);
        // New rows all start inactive. Keeping the old index would make an equal new one look
        // unchanged and leave its row without the highlight.
        active_.reset();
    }
    hint_->setVisible(lines_.empty());
    if (lines_.empty()) {
        const QString hint = QString::fromStdString(lyrics_hint_text(has_current, is_zh));
        if (hint_->text() != hint) hint_->setText(hint);
    }
    if (active && *active >= rows_.size()) active.reset();
    if (active != active_) {
        if (active_) style_line(*active_, false);
        if (active) style_line(*active, true);
        active_ = active;
    }
    if (pending_scroll_) apply_pending_scroll();
}

void LyricsPanel::scroll_to_line(std::size_t index) {
    pending_scroll_ = index;
    // After the event loop has laid the new lines out.
    QTimer::singleShot(0, this, [this] { apply_pending_scroll(); });
}

void LyricsPanel::apply_pending_scroll() {
    if (!pending_scroll_) return;
    if (*pending_scroll_ >= rows_.size()) {
        pending_scroll_.reset();
        return;
    }
    if (!isVisible()) return;  // kept until the panel shows
    // Forces any outstanding layout now; otherwise the row's geometry could date from before a
    // rebuild or a font change.
    content_->layout()->activate();
    const QRect r = rows_[*pending_scroll_]->geometry();
    // A row without height has not been laid out; the request stays for the next sync().
    if (r.height() <= 0) return;
    pending_scroll_.reset();
    scroll_to(r.y(), r.height(), kit::ScrollAlign::Nearest);
}

}  // namespace larkhome::ui::now_playing
