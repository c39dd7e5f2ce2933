#pragma once
// TextLine: one line of plain text (never rich text: file names and server texts are shown as
// they are). It may shrink to nothing and clips instead of widening the window.
#include <QLabel>

#include <cstdint>

namespace larkhome::ui::kit {

class TextLine : public QLabel {
    Q_OBJECT
public:
    explicit TextLine(QWidget* parent = nullptr);

    // Each setter repaints only when the value changes.
    void set_text(const QString& text);
    void set_color(std::uint32_t rgb);
    void set_font_spec(int pixel_size, int weight = 400);
    // false: the line keeps its text width ("does not shrink").
    void set_shrinkable(bool shrinkable);

    QSize minimumSizeHint() const override;

private:
    std::uint32_t color_ = 0xFFFFFFFFu;
    int pixel_size_ = -1, weight_ = -1;
    bool shrinkable_ = true;
};

}  // namespace larkhome::ui::kit
