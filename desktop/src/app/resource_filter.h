#pragma once
// The list the current view shows: tab test, ASCII search, stable sort; and the sidebar counts.
// Pure functions over the catalogue, so tables test them.
#include "app/nav.h"
#include "app/text_case.h"
#include "larkhome/common/resource_item.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::app {

// What the filter looks at besides the catalogue.
struct ListQuery {
    NavTab tab = NavTab::All;
    SortMode sort = SortMode::Recent;
    std::optional<std::string> selected_collection;
    std::string search_query;  // already trimmed
};

// Copies of the items that pass the tab and search tests, in the query's order (stable).
std::vector<ResourceItem> filter_resources(const std::vector<ResourceItem>& all,
                                           const ListQuery& query);

// What the list rebuild makes before a frame: the filtered list with its audio and image items
// (shared read-only, so a view can hold one while the next is built) and the counts.
struct ListCaches {
    std::shared_ptr<const std::vector<ResourceItem>> filtered;
    std::shared_ptr<const std::vector<ResourceItem>> audio;
    std::shared_ptr<const std::vector<ResourceItem>> images;
    std::array<std::uint64_t, 6> counts{};
};
ListCaches build_list_caches(const std::vector<ResourceItem>& all, const ListQuery& query);

// Copies of the "audio" items (byte-exact type), in their order.
std::vector<ResourceItem> collect_audio_items(const std::vector<ResourceItem>& items);

// Sidebar badges over the whole catalogue, in this order: total, distinct folders, audio,
// video, image, other (everything else, "file" included).
using NavCounts = std::array<std::uint64_t, 6>;
NavCounts count_resources(const std::vector<ResourceItem>& all);

}  // namespace larkhome::app
