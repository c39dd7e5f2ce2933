#pragma once
// The top bar: section title with the list's count, then the search field, the sort pills
// "sort-{mode}", "btn-add-folder", "btn-rescan" and the language switcher ("top").
#include "ui/view.h"

#include <array>

namespace larkhome::ui {

namespace kit {
class Box;
class Chip;
class TextLine;
}  // namespace kit
class LangSwitcher;
class TextInputWidget;

// The title of a section (with the open collection's folder on Playlists).
QString section_title(app::NavTab tab, const std::optional<std::string>& collection, bool zh);
// "{} 项" / "1 item" / "{} items".
QString count_text(std::size_t n, bool zh);

class TopBar : public View {
    Q_OBJECT
public:
    static constexpr int kHeight = 60;
    // The search box is 195 wide; in a narrow window it gives way (down to the minimum) so that
    // the right-hand controls never run past the window's edge.
    static constexpr int kSearchWidth = 195;
    static constexpr int kMinSearchWidth = 96;
    TopBar(ViewEnv env, app::TextInputModel& search, QWidget* parent = nullptr);
    void sync(const ViewContext& ctx) override;
    TextInputWidget* search_field() const { return search_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void fit_search_box();

    ViewEnv env_;
    kit::Box* left_;
    kit::Box* right_;
    kit::Box* search_box_;
    kit::TextLine* title_;
    kit::Chip* count_;
    TextInputWidget* search_;
    std::array<kit::Chip*, 3> sort_{};
    kit::Chip* add_folder_;
    kit::Chip* rescan_;
    LangSwitcher* lang_;
};

}  // namespace larkhome::ui
