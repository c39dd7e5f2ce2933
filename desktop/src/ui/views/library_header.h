#pragma once
// The header of an open collection above the library list: the way back to the collections
// grid, the collection's name, and a button that plays all of its audio (only when it has any).
// The name is what the header is for: when the row is short of room the back button and then the
// play-all button keep only their icons (their labels become their tool tips) before the name
// is shortened with "…".
#include "ui/view.h"
#include "ui/views/library_row.h"

#include <functional>
#include <memory>

namespace larkhome::ui::kit {
class Box;
class Pressable;
class TextLine;
}  // namespace larkhome::ui::kit

namespace larkhome::ui::views {

class LibraryHeader : public View {
    Q_OBJECT
public:
    // `scroll_list_to_top` brings the library list back to its first row.
    LibraryHeader(std::weak_ptr<app::LarkhomeApp> app, std::function<void()> scroll_list_to_top,
                  QWidget* parent = nullptr);
    void sync(const ViewContext& ctx) override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Shows or hides the two labels by the rule above.
    void fit_to_width();
    void press_back();
    void press_play_all();

    std::weak_ptr<app::LarkhomeApp> app_;
    std::function<void()> scroll_list_to_top_;
    kit::Box* header_;
    kit::Pressable* back_;
    kit::TextLine* back_label_;
    kit::TextLine* title_;
    kit::Pressable* play_all_;
    kit::TextLine* play_all_label_;
    SharedItems audio_;  // the collection's audio as last drawn
};

}  // namespace larkhome::ui::views
