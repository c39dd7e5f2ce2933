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

namespace larkhome::ui::kit {
class TextLine;
}

namespace larkhome::ui::views {

// Plain text that wraps onto further lines (descriptions, lyric lines, error lines). Setters
// change only what differs.
class WrapText : public QLabel {
    Q_OBJECT
public:
    explicit WrapText(QWidget* parent = nullptr);
    void set_text(const QString& text);
    void set_color(std::uint32_t rgb);
    void set_font_spec(int pixel_size, int weight = 400);

private:
    std::uint32_t color_ = 0xFFFFFFFFu;
    int pixel_size_ = -1, weight_ = -1;
};

// The white card of the folders view and the settings page.
kit::BoxStyle card_style();

// A pressable with one label in its middle (tabs, dialog buttons).
class CenteredButton : public kit::Pressable {
    Q_OBJECT
public:
    explicit CenteredButton(const char* object_name, QWidget* parent = nullptr);
    void set_label(const QString& text, int pixel_size, int weight, std::uint32_t rgb);
    kit::TextLine* label() const { return label_; }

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
