#pragma once
// Box: a row or column of child widgets that paints its own background, corner radius,
// per-side borders and hover colour from a BoxStyle. The building block of every view.
#include <QBoxLayout>
#include <QWidget>

#include <cstdint>
#include <optional>

namespace larkhome::ui::kit {

struct Edges {
    int left = 0, top = 0, right = 0, bottom = 0;
    static constexpr Edges all(int v) { return {v, v, v, v}; }
    // Horizontal `x` (left and right), vertical `y` (top and bottom).
    static constexpr Edges xy(int x, int y) { return {x, y, x, y}; }
    bool operator==(const Edges&) const = default;
};

struct Border {
    int width = 0;
    std::uint32_t color = 0;
    bool operator==(const Border&) const = default;
};

struct BoxStyle {
    Edges padding;
    int gap = 0;
    int radius = 0;                                 // 99 makes a pill
    std::optional<std::uint32_t> background;        // 0xRRGGBB; none: transparent
    std::optional<std::uint32_t> hover_background;  // while the pointer is over the box
    Border left, top, right, bottom;

    // Builder steps: kit::BoxStyle().with_padding(Edges::all(14)).with_radius(8)...
    BoxStyle& with_padding(Edges e) {
        padding = e;
        return *this;
    }
    BoxStyle& with_gap(int g) {
        gap = g;
        return *this;
    }
    BoxStyle& with_radius(int r) {
        radius = r;
        return *this;
    }
    BoxStyle& with_background(std::uint32_t rgb) {
        background = rgb;
        return *this;
    }
    BoxStyle& with_hover(std::uint32_t rgb) {
        hover_background = rgb;
        return *this;
    }
    BoxStyle& border_all(int width, std::uint32_t color) {
        left = top = right = bottom = Border{width, color};
        return *this;
    }
    bool operator==(const BoxStyle&) const = default;
};

enum class Axis { Row, Column };

// A row or column layout on `owner` with no margins and no spacing (a plain container).
QBoxLayout* flat_layout(QWidget* owner, Axis axis);

class Box : public QWidget {
    Q_OBJECT
public:
    explicit Box(Axis axis, QWidget* parent = nullptr);

    // Repaints and relayouts only when the style differs from the current one.
    void set_style(const BoxStyle& style);
    [[nodiscard]] const BoxStyle& style() const { return style_; }

    // Appends a child; `stretch` 1 is "flex 1". In a row, children are centred vertically
    // unless `align` says otherwise.
    void add(QWidget* child, int stretch = 0, Qt::Alignment align = {});
    void add_stretch(int stretch = 1);
    [[nodiscard]] QBoxLayout* box_layout() const { return layout_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void apply_margins();

    Axis axis_;
    QBoxLayout* layout_;
    BoxStyle style_;
    bool hovered_ = false;
};

}  // namespace larkhome::ui::kit
