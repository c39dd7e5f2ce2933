/*
 * Groups library items by their exact folder value, and answers whether there are such groups and
 * how many. The three functions lower the query the same way and share passes(), so their answers
 * agree for the same input.
 */
#include "ui/views/collections_grouping.h"

#include "app/resource_filter.h"

#include <map>
#include <unordered_set>

namespace larkhome::ui::views {

namespace {
// `q` must already be lowered, as only the item's side is folded here. An empty query lets
// everything through.
bool passes(const ResourceItem& item, const std::string& q) {
    if (q.empty()) return true;
    if (app::ascii_lower(item.folder).find(q) != std::string::npos) return true;
    return app::ascii_lower(item.name).find(q) != std::string::npos;
}
}  // namespace

std::vector<PlaylistSummary> group_collections(const std::vector<ResourceItem>& all,
                                               std::string_view search_query) {
    const std::string q = app::ascii_lower(search_query);
    // std::string compares as unsigned bytes, a prefix first: the order the cards need.
    std::map<std::string, PlaylistSummary> by_folder;
    for (const ResourceItem& item : all) {
        if (!passes(item, q)) continue;
        PlaylistSummary& s = by_folder[item.folder];
        // No tracks yet means operator[] has just created this entry, so it still needs its name.
        if (s.tracks.empty()) s.name = item.folder;
        if (item.type == "audio")
            ++s.audio_count;
        else if (item.type == "video")
            ++s.video_count;
        else if (item.type == "image")
            ++s.image_count;
        else
            ++s.other_count;
        // Tracks keep the library's order inside each collection.
        s.tracks.push_back(item);
    }
    std::vector<PlaylistSummary> out;
    out.reserve(by_folder.size());
    for (auto& [key, summary] : by_folder) out.push_back(std::move(summary));
    return out;
}

bool any_collection(const std::vector<ResourceItem>& all, std::string_view search_query) {
    const std::string q = app::ascii_lower(search_query);
    for (const ResourceItem& item : all)
        if (passes(item, q)) return true;
    return false;
}

std::size_t count_collections(const std::vector<ResourceItem>& all, std::string_view search_query) {
    const std::string q = app::ascii_lower(search_query);
    // The views point into the folder strings of `all`, which outlives the set, so nothing is
    // copied. Folders "b", "a", "b" count as 2.
    std::unordered_set<std::string_view> folders;
    for (const ResourceItem& item : all)
        if (passes(item, q)) folders.insert(item.folder);
    return folders.size();
}

std::string collection_count_text(bool is_zh, std::size_t n) {
    if (is_zh) return std::to_string(n) + " 项";
    return n == 1 ? std::string("1 item") : std::to_string(n) + " items";
}

}  // namespace larkhome::ui::views
