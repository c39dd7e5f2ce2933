#pragma once
// A scrolling list of rows that all have one height. It keeps a small pool of row widgets (the
// rows in view plus one) and rebinds them to item indices as the list scrolls, so a list of a
// hundred thousand items costs as much as one screen of rows.
#include "ui/kit/scroll_pane.h"  // ScrollAlign

#include <QAbstractScrollArea>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace larkhome::ui::kit {

// The pure geometry of a uniform list; `offset` is the pixel distance scrolled from the top.
struct UniformListGeometry {
    std::size_t count = 0;
    int row_height = 1;
    int bottom_padding = 0;
    int viewport_height = 0;

    [[nodiscard]] int content_height() const;
    [[nodiscard]] int max_offset() const;
    [[nodiscard]] int clamp(long long offset) const;
    // Offset that shows item `index` (clamped to the list) with the given alignment; Nearest
    // moves as little as possible from `current`.
    [[nodiscard]] int offset_for(std::size_t index, ScrollAlign align, int current = 0) const;
    // Half-open range of the items at least partly in view at `offset`.
    [[nodiscard]] std::pair<std::size_t, std::size_t> visible_range(int offset) const;
    // Row widgets a viewport of this height can need at once.
    [[nodiscard]] std::size_t pool_size() const;
};

class VirtualList : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Makes a new row widget (a child of `parent`); called only while the pool grows.
    using RowFactory = std::function<QWidget*(QWidget* parent)>;
    // Shows item `index` in `row`; called for each row that comes into view or whose item changed.
    using RowBinder = std::function<void(QWidget* row, std::size_t index)>;

    explicit VirtualList(QWidget* parent = nullptr);

    void set_rows(RowFactory factory, RowBinder binder);
    void set_row_height(int height);
    void set_bottom_padding(int padding);
    // Room between the rows and the scroll bar's column, which stays at the list's right edge.
    void set_bar_gap(int gap) { setViewportMargins(0, 0, gap, 0); }
    // New item count; every row in view is bound again, since the items behind the indices may
    // be new. The offset is kept (clamped).
    void set_count(std::size_t count);
    [[nodiscard]] std::size_t count() const { return geometry_.count; }
    // Binds the rows in view again without changing the count (for example a new highlight).
    void rebind_visible();

    // Scrolls item `index` into place at the next layout (now when the list is laid out and
    // shown, else as soon as it is). A later call replaces an earlier pending one.
    void scroll_to(std::size_t index, ScrollAlign align);
    [[nodiscard]] bool has_pending_scroll() const { return pending_.has_value(); }
    [[nodiscard]] int offset() const;
    void set_offset(int offset);

    // Row widgets made so far (never more than a viewport needs).
    [[nodiscard]] std::size_t created_rows() const { return pool_.size(); }
    // Row widgets shown now, with the index each shows, top to bottom.
    [[nodiscard]] std::vector<std::pair<QWidget*, std::size_t>> visible_rows() const;

signals:
    void offset_changed(int offset);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;

private:
    struct Slot {
        QWidget* widget = nullptr;
        std::optional<std::size_t> index;
    };

    void relayout();
    void update_range();
    void apply_pending();
    void place_rows();

    RowFactory factory_;
    RowBinder binder_;
    UniformListGeometry geometry_;
    std::vector<Slot> pool_;
    struct Pending {
        std::size_t index;
        ScrollAlign align;
    };
    std::optional<Pending> pending_;
    bool relayout_queued_ = false;
    bool in_layout_ = false;
};

}  // namespace larkhome::ui::kit
