#pragma once
// The collections grid: one card per folder value (name, item count, counts by kind, Browse and
// Play All) in a wrapping row. Grouped afresh from the whole library at every sync; the cards
// are rebuilt only when the grouping or the language changed.
#include "ui/views/collections_grouping.h"

#include <QWidget>

#include <memory>
#include <vector>

namespace larkhome::app {
class LarkhomeApp;
}

namespace larkhome::ui::kit {
class FlowLayout;
}

namespace larkhome::ui::views {

class CollectionsView : public QWidget {
    Q_OBJECT
public:
    explicit CollectionsView(std::weak_ptr<app::LarkhomeApp> app, QWidget* parent = nullptr);

    // UI thread. Returns whether there is any collection to show (none: the content area shows
    // its empty state instead).
    bool sync(const app::LarkhomeApp& app);
    std::size_t card_count() const { return summaries_.size(); }

private:
    QWidget* make_card(const PlaylistSummary& summary, bool is_zh);
    void press_browse(const std::string& name);
    void press_play(const std::string& name, const std::vector<ResourceItem>& audio);

    std::weak_ptr<app::LarkhomeApp> app_;
    kit::FlowLayout* flow_;
    std::vector<PlaylistSummary> summaries_;
    bool is_zh_ = false;
    bool built_ = false;
};

}  // namespace larkhome::ui::views
