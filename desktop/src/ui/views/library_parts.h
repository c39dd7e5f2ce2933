#pragma once
// Small pieces the library views are built from: their own fixed texts (a Chinese and an
// English form, picked by the frame's language), UTF-8 text to Qt, kit icons and text lines
// made in one call, and the kit and colour names they all use.
#include "app/icons.h"
#include "ui/icons.h"
#include "ui/kit/box.h"
#include "ui/kit/icon.h"
#include "ui/kit/text_line.h"
#include "ui/theme.h"

#include <QString>

#include <cstdint>
#include <string>

namespace larkhome::ui::views {

using kit::Axis;
using kit::BoxStyle;
using kit::Edges;
namespace color = theme::color;

inline QString pick(bool is_zh, const char* zh, const char* en) { return QString::fromUtf8(is_zh ? zh : en); }

inline QString qstr(const std::string& s) { return QString::fromStdString(s); }

inline kit::IconView* make_icon(app::IconName name, int size, std::uint32_t rgb) {
    auto* i = new kit::IconView;
    i->set_icon(icon_asset(name), size, rgb);
    return i;
}

// One line of `px` pixels; `shrinkable` false keeps its text width.
inline kit::TextLine* make_text(int px, int weight, std::uint32_t rgb, bool shrinkable) {
    auto* t = new kit::TextLine;
    t->set_font_spec(px, weight);
    t->set_color(rgb);
    t->set_shrinkable(shrinkable);
    return t;
}

}  // namespace larkhome::ui::views
