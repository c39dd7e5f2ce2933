#pragma once
// The library list of the list pane: a virtual list of resource cards ("resource-uniform-list").
// sync() rebinds the rows in view only when the list, the current track, the playing flag or
// the language changed; the rows are a few pooled cards rebound as the list scrolls.
#include "ui/frame/main_content.h"
#include "ui/views/library_row.h"

#include <memory>
#include <optional>
#include <string>

namespace larkhome::ui::kit {
class VirtualList;
}

namespace larkhome::ui::views {

class LibraryListView : public ContentView {
    Q_OBJECT
public:
    explicit LibraryListView(std::weak_ptr<app::LarkhomeApp> app, QWidget* parent = nullptr);

    // UI thread; the rows are the frame's list, the current track the frame's snapshot's.
    void sync(const ViewContext& ctx) override;

    // Row 0 to the top of the list at its next layout (kept while the list is hidden).
    void scroll_to_top();
    [[nodiscard]] kit::VirtualList* list() const { return list_; }

private:
    std::weak_ptr<app::LarkhomeApp> app_;
    kit::VirtualList* list_;

    // The values of the last sync, kept by the rows' binds.
    SharedItems rows_;
    SharedItems audio_;
    SharedItems images_;
    std::optional<std::string> current_id_;
    bool playing_ = false;
    bool is_zh_ = false;
    bool synced_ = false;
};

}  // namespace larkhome::ui::views
