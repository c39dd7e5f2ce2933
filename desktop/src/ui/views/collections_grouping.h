#pragma once
// Collections: the resources that share one `folder` value, grouped afresh from the whole
// library (scan order) with the search text as the only filter, in byte order of the folder.
#include "larkhome/common/resource_item.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::ui::views {

struct PlaylistSummary {
    std::string name;  // the shared `folder` value, exactly as stored
    std::vector<ResourceItem> tracks;
    std::uint64_t audio_count = 0;
    std::uint64_t video_count = 0;
    std::uint64_t image_count = 0;
    std::uint64_t other_count = 0;
};

// Every collection with at least one item passing the search (its folder, else its name,
// contains the query with ASCII letters folded), sorted by name byte for byte.
std::vector<PlaylistSummary> group_collections(const std::vector<ResourceItem>& all,
                                               std::string_view search_query);

// Whether group_collections would give at least one collection (without building them).
bool any_collection(const std::vector<ResourceItem>& all, std::string_view search_query);

// How many collections group_collections would give (without building them).
std::size_t count_collections(const std::vector<ResourceItem>& all, std::string_view search_query);

// The card's count pill: "{} 项", or "1 item" / "{} items".
std::string collection_count_text(bool is_zh, std::size_t n);

}  // namespace larkhome::ui::views
