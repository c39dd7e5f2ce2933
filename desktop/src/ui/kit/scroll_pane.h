#pragma once
// ScrollPane: a vertical scroll area that remembers its offset and a pending "scroll to"
// while it is hidden or not laid out yet, and applies them when it shows again. Views that
// come and go with the section keep their place this way.
#include <QScrollArea>

#include <optional>

namespace larkhome::ui::kit {

enum class ScrollAlign { Top, Center, Nearest };

// The window's one vertical scroll bar: a thin rounded thumb without arrows. Its room beside
// the content is kept also while there is nothing to scroll (the thumb is then not drawn), so
// nothing moves sideways when a list grows past the view.
inline constexpr int kScrollBarWidth = 8;
// One rule for every scrolled view of the content area: the bar's column is the area's right
// edge, and the content keeps this much room before it, so the bar never moves when the
// section changes. Content therefore ends kContentRightInset from the area's right edge.
inline constexpr int kScrollBarGap = 12;
inline constexpr int kContentRightInset = kScrollBarWidth + kScrollBarGap;
void use_thin_scroll_bar(QAbstractScrollArea* area);

class ScrollPane : public QScrollArea {
    Q_OBJECT
public:
    explicit ScrollPane(QWidget* parent = nullptr);

    // The scrolled content. Unlike QScrollArea::setWidget it leaves the content unfilled: the
    // pane shows whatever is painted behind it (a white drawer stays white). Content whose
    // height follows its width (wrapping text, wrapping rows) is given the height it needs at
    // the pane's width, not at its own preferred width: in a narrow pane it grows taller
    // instead of being squeezed.
    void set_content(QWidget* content);

    // Brings the content band [y, y + height) into view; applied now when the pane is shown
    // and laid out, else kept (a later request replaces it) until it is.
    void scroll_to(int y, int height = 0, ScrollAlign align = ScrollAlign::Top);
    void scroll_to_top() { scroll_to(0); }

    // The offset the pane keeps: the live one while shown, the remembered one while hidden.
    [[nodiscard]] int offset() const;
    [[nodiscard]] bool has_pending() const { return pending_.has_value(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Request {
        int y, height;
        ScrollAlign align;
    };
    void apply();
    void fit_content_height();

    int kept_offset_ = 0;
    std::optional<Request> pending_;
};

}  // namespace larkhome::ui::kit
