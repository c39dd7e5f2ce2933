#pragma once
// A pressable pill holding an icon and a label (either may be left out), whose
// colours and weight change together: the transport and header buttons of the
// player bar and the now-playing view.

#include "ui/kit/pressable.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace larkhome::ui::kit {
class IconView;
class TextLine;
}  // namespace larkhome::ui::kit

namespace larkhome::ui::now_playing {

// How a button looks in one state.
struct ButtonLook {
    std::uint32_t color = 0;                  // text and icon
    std::optional<std::uint32_t> background;  // none: transparent
    std::optional<std::uint32_t> hover;       // none: no hover change
    int weight = 400;
    bool operator==(const ButtonLook&) const = default;
};

enum class LabelSide : std::uint8_t { AfterIcon, BeforeIcon };

class IconTextButton : public kit::Pressable {
    Q_OBJECT
public:
    // `padding` is (x, y); `icon_size` 0 means no icon, an empty `text` no label.
    IconTextButton(const char* id, kit::Edges padding, int radius, int gap, int icon_size, int text_size,
                   LabelSide side = LabelSide::AfterIcon, QWidget* parent = nullptr);

    // Each setter changes only what differs.
    void set_icon(const QString& path);
    void set_text(const QString& text);
    void set_look(const ButtonLook& look);

    [[nodiscard]] kit::IconView* icon() const { return icon_; }
    [[nodiscard]] kit::TextLine* label() const { return label_; }

private:
    kit::IconView* icon_ = nullptr;
    kit::TextLine* label_ = nullptr;
    QString icon_path_;
    int icon_size_;
    int text_size_;
    kit::BoxStyle base_;
    ButtonLook look_;
};

// `fg` at `alpha` laid over the opaque `bg`: the dark view's see-through
// colours over its known backgrounds, as the opaque colour they show.
constexpr std::uint32_t over(std::uint32_t fg, std::uint8_t alpha, std::uint32_t bg) {
    std::uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const std::uint32_t f = (fg >> shift) & 0xFF, b = (bg >> shift) & 0xFF;
        out |= ((f * alpha + b * (255u - alpha) + 127u) / 255u) << shift;
    }
    return out;
}

}  // namespace larkhome::ui::now_playing
