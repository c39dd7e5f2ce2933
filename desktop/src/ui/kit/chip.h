#pragma once
// Chip: a pressable row of an optional icon and a one-line label, the shape of most buttons,
// pills and badges of the window. Every setter changes only what differs.
#include "ui/kit/pressable.h"

#include <cstdint>

namespace larkhome::ui::kit {

class IconView;
class TextLine;

class Chip : public Pressable {
    Q_OBJECT
public:
    explicit Chip(const char* object_name = nullptr, QWidget* parent = nullptr);

    // Icon before the label (path "" hides it).
    void set_icon(const QString& path, int size, std::uint32_t rgb);
    void set_label(const QString& text, int pixel_size, int weight, std::uint32_t rgb);
    [[nodiscard]] TextLine* label() const { return label_; }
    [[nodiscard]] IconView* icon() const { return icon_; }

private:
    IconView* icon_;
    TextLine* label_;
};

}  // namespace larkhome::ui::kit
