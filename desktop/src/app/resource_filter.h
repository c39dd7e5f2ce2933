#pragma once
// The list the current view shows: tab test, ASCII search, stable sort; and the sidebar counts.
// Pure functions over the catalogue, so tables test them.
#include "app/nav.h"
#include "app/resource_list.h"
#include "app/resource_view.h"
#include "app/text_case.h"
#include "larkhome/common/resource_item.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkhome::app {

// What the filter looks at besides the catalogue.
struct ListQuery {
    NavTab tab = NavTab::All;
    SortMode sort = SortMode::Recent;
    std::optional<std::string> selected_collection;
    std::string search_query;  // already trimmed
};

// Positions in `all` of the items that pass the tab and search tests, in the query's order
// (stable).
std::vector<std::size_t> select_resources(const ResourceList& all, const ListQuery& query);

// Copies of the items select_resources picks, in its order.
std::vector<ResourceItem> filter_resources(const ResourceList& all, const ListQuery& query);

// What the list rebuild makes before a frame: the filtered list with its audio and image items
// (shared read-only, so a view can hold one while the next is built) and the counts.
struct ListCaches {
    std::shared_ptr<const ResourceView> filtered;
    std::shared_ptr<const ResourceView> audio;
    std::shared_ptr<const ResourceView> images;
    NavCounts counts{};
};
ListCaches build_list_caches(const ResourceList& all, const ListQuery& query);

// Copies of the "audio" items (byte-exact type), in their order.
std::vector<ResourceItem> collect_audio_items(const std::vector<ResourceItem>& items);

}  // namespace larkhome::app
