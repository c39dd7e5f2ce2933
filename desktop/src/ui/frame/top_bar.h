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
// The number the count pill shows: the entries of the list, or on the collections grid the
// collections it shows.
std::size_t shown_count(const app::LarkhomeApp& a, const app::Frame& frame);

class TopBar : public View {
    Q_OBJECT
public:
    static constexpr int kHeight = 60;
    // The search box is 195 wide, or as wide as its whole hint needs. When the bar is short of room the section title wins: first
    // the search box narrows (down to the minimum, where the icon and a few characters of the
    // field remain), then the count pill goes, then the add-folder button keeps only its icon
    // (its label becomes its tool tip), and only then is the title shortened with "…". The
    // sort pills, the rescan button and the language switcher never shrink.
    static constexpr int kSearchWidth = 195;
    static constexpr int kMinSearchWidth = 72;
    TopBar(ViewEnv env, app::TextInputModel& search, QWidget* parent = nullptr);
    void sync(const ViewContext& ctx) override;
    [[nodiscard]] TextInputWidget* search_field() const { return search_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    // Shares the bar's width out by the rule above.
    void fit_to_width();
    void show_count();
    void show_add_folder_label();

    ViewEnv env_;
    kit::Box* left_;
    kit::Box* right_;
    kit::Box* search_box_;
    kit::Box* sort_box_;
    kit::TextLine* title_;
    kit::Chip* count_;
    bool counted_ = false;    // the section has a count
    bool count_fits_ = true;  // and the bar has room for it
    bool add_label_fits_ = true;
    TextInputWidget* search_;
    std::array<kit::Chip*, 3> sort_{};
    kit::Chip* add_folder_;
    kit::Chip* rescan_;
    LangSwitcher* lang_;
};

}  // namespace larkhome::ui
