#pragma once
// The main content area: the list pane "main-resource-list-pane" (collection header, resource
// list or empty state) or the main scroll area "main-scroll-area" (collections grid, photos
// grid, folders view or settings page, or the empty state), chosen afresh on every frame.
#include "ui/view.h"

namespace larkhome::ui {

namespace kit {
class ScrollPane;
}
class EmptyState;

// The views that plug into the content area, one per kind of section.
enum class SectionView { ResourceList, CollectionsGrid, PhotosGrid, Folders, Status };

// A view of the content area; it says whether it has something to show in this frame (the
// empty state takes its place otherwise).
class ContentView : public View {
    Q_OBJECT
public:
    using View::View;
    [[nodiscard]] virtual bool has_content(const ViewContext& ctx) const;
};

// What the content area shows for a frame.
struct ContentChoice {
    bool list_pane = false;          // else the main scroll area
    bool collection_header = false;  // list pane only
    SectionView view = SectionView::ResourceList;
    bool uses_emptiness = true;  // false: never replaced by the empty state (Folders, Status)
};
ContentChoice choose_content(app::NavTab tab, bool collection_open);

class MainContent : public View {
    Q_OBJECT
public:
    // Takes ownership of the views; `collection_header` sits above the list in the list pane.
    MainContent(ViewEnv env, View* collection_header, ContentView* resource_list,
                ContentView* collections_grid, ContentView* photos_grid, ContentView* folders,
                ContentView* status, QWidget* parent = nullptr);
    void sync(const ViewContext& ctx) override;

    [[nodiscard]] kit::ScrollPane* main_scroll() const { return scroll_; }
    [[nodiscard]] ContentView* view(SectionView v) const { return views_[static_cast<std::size_t>(v)]; }

private:
    void place_empty(bool in_list_pane);

    QWidget* list_pane_;
    kit::ScrollPane* scroll_;
    QWidget* scroll_content_;
    View* header_;
    std::array<ContentView*, 5> views_;
    EmptyState* empty_;
};

}  // namespace larkhome::ui
