/*
 * Shows the play queue as list cells that can be bound to one entry after another. sync() stores
 * the queue and the current index, then has the list reset its count or rebind what is visible.
 * The list calls back into QueuePanel::bind(), which fills a QueueRow from that stored state. A
 * press goes the other way: the row passes the index from its latest bind to the panel's play
 * callback.
 */
#include "ui/now_playing/queue_panel.h"

#include "ui/kit/icon.h"
#include "ui/kit/pressable.h"
#include "ui/kit/text_line.h"
#include "ui/kit/virtual_list.h"
#include "ui/icons.h"
#include "ui/now_playing/icon_text_button.h"
#include "ui/now_playing/playback_values.h"
#include "ui/theme.h"

#include <QStackedLayout>
#include <QVBoxLayout>

namespace larkhome::ui::now_playing {
namespace {

namespace c = theme::color;
constexpr std::uint32_t kPanel = over(0x0F172A, 0xF0, c::kDarkBackground);
// The border, row and hover colours are all derived from kPanel, so a change to the panel colour
// carries through to them.
constexpr std::uint32_t kPanelBorder = over(0xFFFFFF, 0x16, kPanel);
constexpr std::uint32_t kCurrentRow = over(c::kDarkAccent, 0x29, kPanel);
constexpr std::uint32_t kOtherRow = over(0xFFFFFF, 0x08, kPanel);
constexpr std::uint32_t kRowHover = over(0xFFFFFF, 0x14, kPanel);

// One 42 px cell: a 36 px row and 6 px of space below it.
class QueueRow : public QWidget {
public:
    // `play` is kept as a pointer and read at the press, so the function it points to must outlive
    // the row.
    QueueRow(const std::function<void(std::size_t)>* play, QWidget* parent) : QWidget(parent) {
        // A scroll area's viewport has the Base role, which would make the labels take the
        // Text colour of the palette instead of their own.
        setBackgroundRole(QPalette::Window);
        setForegroundRole(QPalette::WindowText);
        auto* cell = new QVBoxLayout(this);
        cell->setContentsMargins(0, 0, 0, 6);
        row = new kit::Pressable(kit::Axis::Row, this);
        row->setMinimumWidth(0);
        // Reads the `index` field at the press instead of capturing a number, so a cell that has
        // been bound again plays the entry it shows now.
        row->on_press([this, play] {
            if (*play) (*play)(index);
        });
        auto* marker = new QWidget(row);
        // The number and the speaker share one fixed column, so the names line up whichever is
        // shown.
        marker->setFixedWidth(22);
        auto* stack = new QStackedLayout(marker);
        speaker = new kit::IconView(marker);
        speaker->set_icon(icon_asset(app::IconName::Volume2), 14, c::kDarkAccent);
        auto* speaker_box = new QWidget(marker);
        auto* centre = new QVBoxLayout(speaker_box);
        centre->setContentsMargins(0, 0, 0, 0);
        centre->addWidget(speaker, 0, Qt::AlignCenter);
        number = new kit::TextLine(marker);
        number->set_font_spec(12);
        number->set_color(c::kMuted);
        // The order of these two calls sets the page numbers bind() relies on: 0 is the number, 1
        // the speaker.
        stack->addWidget(number);
        stack->addWidget(speaker_box);
        markers = stack;
        name = new kit::TextLine(row);
        row->add(marker);
        row->add(name, 1);
        cell->addWidget(row);
    }
    // The cell may have shown another entry before, so whatever depends on the entry or on
    // `current` has to be set again here, for both cases.
    void bind(std::size_t i, const ResourceItem& item, bool current) {
        index = i;
        row->setObjectName(QStringLiteral("np-q-%1").arg(i));
        kit::BoxStyle s;
        s.padding = kit::Edges{12, 0, 12, 0};
        s.radius = 8;
        s.gap = 8;
        s.background = current ? kCurrentRow : kOtherRow;
        s.hover_background = kRowHover;
        row->set_style(s);
        markers->setCurrentIndex(current ? 1 : 0);
        // Counts from one for the reader: index 0 shows "1.". The current row skips this because
        // its number page is hidden, and a later bind as an ordinary row writes the text.
        if (!current) number->set_text(QStringLiteral("%1.").arg(i + 1));
        name->set_text(QString::fromStdString(item.name));
        name->set_font_spec(12, current ? 700 : 500);
        name->set_color(current ? c::kDarkAccent : c::kDarkText);
    }

    kit::Pressable* row;
    kit::IconView* speaker;
    kit::TextLine* number;
    kit::TextLine* name;
    QStackedLayout* markers;
    std::size_t index = 0;
};

}  // namespace

QueuePanel::QueuePanel(std::function<void(std::size_t)> play_index, QWidget* parent)
    : kit::Box(kit::Axis::Column, parent), play_index_(std::move(play_index)) {
    setObjectName(QStringLiteral("np-queue-panel"));
    kit::BoxStyle s;
    s.radius = 14;
    s.background = kPanel;
    s.border_all(1, kPanelBorder);
    set_style(s);

    auto* header = new kit::Box(kit::Axis::Row, this);
    kit::BoxStyle hs;
    hs.padding = kit::Edges::xy(16, 12);
    hs.bottom = kit::Border{1, kPanelBorder};
    header->set_style(hs);
    title_ = new kit::TextLine(header);
    title_->set_font_spec(12, 700);
    title_->set_color(c::kDarkText);
    count_ = new kit::TextLine(header);
    count_->set_font_spec(12);
    count_->set_color(c::kMuted);
    count_->set_shrinkable(false);
    header->add(title_, 1);
    header->add(count_);
    add(header);

    auto* area = new kit::Box(kit::Axis::Column, this);
    kit::BoxStyle as;
    as.padding = kit::Edges::all(10);
    area->set_style(as);
    list_ = new kit::VirtualList(area);
    list_->setObjectName(QStringLiteral("np-queue-uniform-list"));
    list_->setFrameShape(QFrame::NoFrame);
    // Leaves the viewport unfilled so that the panel's own background shows behind the rows.
    list_->viewport()->setAutoFillBackground(false);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->set_row_height(kRowPitch);
    // Rows get the address of the member, not of the constructor's parameter, which has been moved
    // from and ends with the constructor.
    list_->set_rows([this](QWidget* parent) { return new QueueRow(&play_index_, parent); },
                    [this](QWidget* cell, std::size_t i) { bind(cell, i); });
    area->add(list_, 1);
    add(area, 1);
}

// An index past the end of the stored queue leaves the cell untouched. The cast holds because the
// factory given to set_rows() creates only QueueRow cells. An empty current_ equals no index, so
// no row is then marked as current.
void QueuePanel::bind(QWidget* cell, std::size_t index) {
    if (index >= queue_.size()) return;
    static_cast<QueueRow*>(cell)->bind(index, queue_[index], current_ == index);
}

void QueuePanel::sync(const audio::SharedList<ResourceItem>& queue, std::optional<std::size_t> current,
                      bool is_zh) {
    // The texts are set before the early return below because a change of language alone does not
    // count as a change of queue or current entry.
    title_->set_text(is_zh ? QStringLiteral("当前播放队列") : QStringLiteral("Up Next"));
    count_->set_text(QString::fromStdString(queue_count_text(queue.size(), is_zh)));
    // Without synced_, a first call with an empty queue and no current entry could look unchanged
    // against the default members and be skipped.
    const bool queue_changed = !synced_ || queue != queue_;
    const bool current_changed = current != current_;
    if (!queue_changed && !current_changed) return;
    synced_ = true;
    // Both members are stored before the list is touched, because bind() reads them when the list
    // asks for rows. Moving from entry 3 to entry 4 of the same queue only rebinds the visible
    // rows.
    if (queue_changed) queue_ = queue;
    current_ = current;
    if (queue_changed)
        list_->set_count(queue_.size());
    else
        list_->rebind_visible();
}

void QueuePanel::centre_row(std::size_t row) { list_->scroll_to(row, kit::ScrollAlign::Center); }

}  // namespace larkhome::ui::now_playing
