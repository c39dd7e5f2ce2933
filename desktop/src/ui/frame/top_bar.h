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
    TopBar(ViewEnv env, app::TextInputModel& search, QWidget* parent = nullptr);
    void sync(const ViewContext& ctx) override;
    TextInputWidget* search_field() const { return search_; }

private:
    ViewEnv env_;
    kit::TextLine* title_;
    kit::Chip* count_;
    TextInputWidget* search_;
    std::array<kit::Chip*, 3> sort_{};
    kit::Chip* add_folder_;
    kit::Chip* rescan_;
    LangSwitcher* lang_;
};

}  // namespace larkhome::ui
