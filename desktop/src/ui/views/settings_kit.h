#pragma once
// Small building blocks shared by the drawer, the folders view, the settings page and the two
// account dialogs: wrapping plain text, the white card, a button with a centred label and a pool
// that keeps one widget per list entry.
#include "ui/kit/box.h"
#include "ui/kit/pressable.h"

#include <QLabel>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class QTextLayout;

namespace larkhome::ui::kit {
class TextLine;
}

namespace larkhome::ui::views {

// Plain text that wraps onto further lines (descriptions, lyric lines, error lines). Setters
// change only what differs. A paragraph never ends in a line of one or two characters (Chinese
// text breaks between any two characters, so a full stop or a last word could stand alone): the
// line before it then gives up a few characters. The number of lines, and so the height, stays
// the one QLabel computes.
class WrapText : public QLabel {
    Q_OBJECT
public:
    // The fewest characters a last line of several keeps.
    static constexpr int kMinLastLine = 3;

    explicit WrapText(QWidget* parent = nullptr);
    void set_text(const QString& text);
    void set_color(std::uint32_t rgb);
    void set_font_spec(int pixel_size, int weight = 400);

    // Character count of each line as painted at the current width.
    [[nodiscard]] std::vector<int> painted_lines() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the text out at `width`; when the last line would be too short, narrows the line
    // before it so that it passes some characters on. Returns false when nothing needed that
    // (or nothing helped): QLabel's own painting is then the same.
    bool lay_out(QTextLayout& layout, int width) const;

    std::uint32_t color_ = 0xFFFFFFFFu;
    int pixel_size_ = -1, weight_ = -1;
};

// A card's header: a leading part (icon and title) and a trailing part (a badge, buttons) at
// the two ends of one row. When the row is too narrow for both at full width, the trailing part
// moves under the leading one, so that neither the title nor a button is cut. `lead_room` is
// the width the leading part needs beside the other (-1: its full width).
class SplitRow : public kit::Box {
    Q_OBJECT
public:
    SplitRow(QWidget* lead, QWidget* trail, int lead_room = -1, QWidget* parent = nullptr);
    [[nodiscard]] bool stacked() const { return stacked_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void fit();

    QWidget* lead_;
    QWidget* trail_;
    int lead_room_;
    int row_gap_ = 0;
    bool stacked_ = false;
};

// The white card of the folders view and the settings page.
kit::BoxStyle card_style();

// A pressable with one label in its middle (tabs, dialog buttons).
class CenteredButton : public kit::Pressable {
    Q_OBJECT
public:
    explicit CenteredButton(const char* object_name, QWidget* parent = nullptr);
    void set_label(const QString& text, int pixel_size, int weight, std::uint32_t rgb);
    [[nodiscard]] kit::TextLine* label() const { return label_; }

private:
    kit::TextLine* label_;
};

// Grows or shrinks `pool` to `count` widgets made by `make` and appended to `layout` after
// its first `offset` items; extra widgets at the end are deleted.
template <class W>
void resize_pool(std::vector<W*>& pool, std::size_t count, QBoxLayout* layout,
                 const std::function<W*(std::size_t)>& make) {
    while (pool.size() > count) {
        delete pool.back();
        pool.pop_back();
    }
    while (pool.size() < count) {
        W* w = make(pool.size());
        layout->addWidget(w);
        pool.push_back(w);
    }
}

// Shows or hides `w` only when that changes something.
inline void set_shown(QWidget* w, bool shown) {
    if (w->isHidden() == shown) w->setVisible(shown);
}

}  // namespace larkhome::ui::views
