#pragma once
// The collections grid: one card per folder value (name, item count, counts by kind, Browse and
// Play All) in a wrapping row. Grouped afresh from the whole library at every sync; the cards
// are rebuilt only when the grouping or the language changed.
#include "ui/frame/main_content.h"
#include "ui/views/collections_grouping.h"

#include <functional>
#include <memory>
#include <vector>

namespace larkhome::app {
class LarkhomeApp;
}

namespace larkhome::ui::kit {
class FlowLayout;
}

namespace larkhome::ui::views {

class CollectionsView : public ContentView {
    Q_OBJECT
public:
    // `scroll_main_to_top` brings the main scroll area back to its top (Browse opens a list).
    CollectionsView(std::weak_ptr<app::LarkhomeApp> app, std::function<void()> scroll_main_to_top,
                    QWidget* parent = nullptr);

    // Whether any collection results from the grouping (none: the empty state takes its place).
    [[nodiscard]] bool has_content(const ViewContext& ctx) const override;
    // UI thread: groups the whole library with the search text.
    void sync(const ViewContext& ctx) override;
    [[nodiscard]] std::size_t card_count() const { return summaries_.size(); }

private:
    QWidget* make_card(const PlaylistSummary& summary, bool is_zh);
    void press_browse(const std::string& name);
    void press_play(const std::string& name, const std::vector<ResourceItem>& audio);

    std::weak_ptr<app::LarkhomeApp> app_;
    std::function<void()> scroll_main_to_top_;
    kit::FlowLayout* flow_;
    std::vector<PlaylistSummary> summaries_;
    bool is_zh_ = false;
    bool built_ = false;
};

}  // namespace larkhome::ui::views
