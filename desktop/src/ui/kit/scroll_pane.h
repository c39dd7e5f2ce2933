#pragma once
// ScrollPane: a vertical scroll area that remembers its offset and a pending "scroll to"
// while it is hidden or not laid out yet, and applies them when it shows again. Views that
// come and go with the section keep their place this way.
#include <QScrollArea>

#include <optional>

namespace larkhome::ui::kit {

enum class ScrollAlign { Top, Center, Nearest };

class ScrollPane : public QScrollArea {
    Q_OBJECT
public:
    explicit ScrollPane(QWidget* parent = nullptr);

    // Brings the content band [y, y + height) into view; applied now when the pane is shown
    // and laid out, else kept (a later request replaces it) until it is.
    void scroll_to(int y, int height = 0, ScrollAlign align = ScrollAlign::Top);
    void scroll_to_top() { scroll_to(0); }

    // The offset the pane keeps: the live one while shown, the remembered one while hidden.
    int offset() const;
    bool has_pending() const { return pending_.has_value(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Request {
        int y, height;
        ScrollAlign align;
    };
    void apply();

    int kept_offset_ = 0;
    std::optional<Request> pending_;
};

}  // namespace larkhome::ui::kit
