#pragma once
// TextLine: one line of plain text (never rich text: file names and server texts are shown as
// they are). It may shrink to nothing; text that does not fit ends in "…" so that its start
// stays readable. Line breaks inside the text (a file name may hold one, a decoder message
// often does) are shown as spaces: a line never grows a second line. A shortened line shows its
// whole text as its tool tip (a tool tip set by hand wins).
#include <QLabel>

#include <cstdint>

namespace larkhome::ui::kit {

// `text` with every line or paragraph break (CR LF as one) turned into one space.
QString one_line(const QString& text);

class TextLine : public QLabel {
    Q_OBJECT
public:
    explicit TextLine(QWidget* parent = nullptr);

    // Each setter repaints only when the value changes. The text is kept as one line.
    void set_text(const QString& text);
    void set_color(std::uint32_t rgb);
    void set_font_spec(int pixel_size, int weight = 400);
    // false: the line keeps its text width ("does not shrink").
    void set_shrinkable(bool shrinkable);

    // The text as painted at the current width: whole, or its start and "…".
    [[nodiscard]] QString shown_text() const;
    [[nodiscard]] bool elided() const { return shown_text() != text(); }

    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    std::uint32_t color_ = 0xFFFFFFFFu;
    int pixel_size_ = -1, weight_ = -1;
    bool shrinkable_ = true;
};

}  // namespace larkhome::ui::kit
