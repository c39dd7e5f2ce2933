#pragma once
// Small building blocks shared by the drawer, the folders view, the settings page and the two
// account dialogs: wrapping plain text, a wrapping row of items, the white card, a button with
// a centred label and a pool that keeps one widget per list entry.
#include "ui/kit/box.h"
#include "ui/kit/pressable.h"

#include <QLabel>
#include <QLayout>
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

// Lays its items out left to right and starts a new line when the next one does not fit.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent, int gap);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override;

private:
    int arrange(const QRect& rect, bool apply) const;

    std::vector<QLayoutItem*> items_;
    int gap_;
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
