#pragma once
// A layout that places its items left to right and wraps onto a new line when the next item
// does not fit, like a wrapping flex row: fixed gaps between items and between lines, items keep
// their own size hint, and the height follows the width (heightForWidth), so a scroll area can
// size it.
#include <QLayout>
#include <QList>

namespace larkhome::ui::kit {

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int h_gap = 0, int v_gap = 0);
    ~FlowLayout() override;

    void set_gaps(int h_gap, int v_gap);
    [[nodiscard]] int h_gap() const { return h_gap_; }
    [[nodiscard]] int v_gap() const { return v_gap_; }
    // Removes and deletes every item and the widgets they hold.
    void clear();

    void addItem(QLayoutItem* item) override;
    [[nodiscard]] int count() const override;
    [[nodiscard]] QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    [[nodiscard]] Qt::Orientations expandingDirections() const override;
    [[nodiscard]] bool hasHeightForWidth() const override;
    [[nodiscard]] int heightForWidth(int width) const override;
    [[nodiscard]] QSize minimumSize() const override;
    [[nodiscard]] QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Lays the items out in `rect` (only measures when `apply` is false); returns the height used.
    // NOLINTNEXTLINE(modernize-use-nodiscard): setGeometry runs it only to place the items
    int run(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int h_gap_;
    int v_gap_;
};

}  // namespace larkhome::ui::kit
