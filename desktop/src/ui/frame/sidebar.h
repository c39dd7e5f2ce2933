#pragma once
// The sidebar: brand block, the eight section buttons "nav-{tab}" with their counts, and the
// relay card with the tunnel indicator and the account button "sidebar-account-btn".
#include "ui/view.h"

#include <array>

namespace larkhome::ui {

namespace kit {
class Box;
class Chip;
class IconView;
class Pressable;
class TextLine;
}  // namespace kit

// Colour of the tunnel status dot for a status word.
std::uint32_t status_dot_color(const std::string& status);

class Sidebar : public View {
    Q_OBJECT
public:
    static constexpr int kWidth = 236;
    explicit Sidebar(ViewEnv env, QWidget* parent = nullptr);
    void sync(const ViewContext& ctx) override;

private:
    struct NavRow {
        kit::Pressable* button;
        kit::IconView* icon;
        kit::TextLine* label;
        kit::Chip* badge;
    };
    QWidget* build_nav_row(app::NavTab tab);
    QWidget* build_relay_card();

    ViewEnv env_;
    kit::TextLine* subtitle_;
    std::array<NavRow, 8> rows_{};
    kit::Box* dot_;
    kit::TextLine* status_;
    kit::TextLine* latency_;
    kit::Pressable* account_;
    kit::IconView* account_icon_;
    kit::TextLine* account_name_;
    kit::TextLine* account_hint_;
};

}  // namespace larkhome::ui
