#include "app/resource_filter.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

namespace larkhome::app {

namespace {

// Whether `needle` (already lower-cased) occurs in `haystack` with its ASCII letters lowered.
bool contains_ascii_ci(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > haystack.size()) return false;
    const std::size_t last = haystack.size() - needle.size();
    for (std::size_t i = 0; i <= last; ++i) {
        if (ascii_lower_char(haystack[i]) != needle[0]) continue;
        std::size_t j = 1;
        while (j < needle.size() && ascii_lower_char(haystack[i + j]) == needle[j]) ++j;
        if (j == needle.size()) return true;
    }
    return false;
}

bool passes_tab(const ResourceItem& item, const ListQuery& q) {
    switch (q.tab) {
        case NavTab::All: return true;
        case NavTab::Playlists: return q.selected_collection && item.folder == *q.selected_collection;
        case NavTab::Audio: return item.type == "audio";
        case NavTab::Video: return item.type == "video";
        case NavTab::Images: return item.type == "image";
        case NavTab::Files: return item.type == "file";
        case NavTab::Folders:
        case NavTab::Status: return false;
    }
    return false;
}

}  // namespace

std::vector<ResourceItem> filter_resources(const std::vector<ResourceItem>& all,
                                           const ListQuery& query) {
    const std::string q = ascii_lower(query.search_query);
    std::vector<std::size_t> kept;
    kept.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const ResourceItem& item = all[i];
        if (!passes_tab(item, query)) continue;
        if (!q.empty() && !contains_ascii_ci(item.name, q) && !contains_ascii_ci(item.folder, q)) continue;
        kept.push_back(i);
    }
    // Keys sit next to their index so the sorts never chase items across memory.
    if (query.sort == SortMode::Name) {
        std::vector<std::pair<std::string, std::size_t>> keyed;
        keyed.reserve(kept.size());
        for (std::size_t i : kept) keyed.emplace_back(unicode_lower(all[i].name), i);
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < keyed.size(); ++k) kept[k] = keyed[k].second;
    } else if (query.sort == SortMode::SizeDesc) {
        std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
        keyed.reserve(kept.size());
        for (std::size_t i : kept) keyed.emplace_back(all[i].size, i);
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t k = 0; k < keyed.size(); ++k) kept[k] = keyed[k].second;
    }
    std::vector<ResourceItem> out;
    out.reserve(kept.size());
    for (std::size_t i : kept) out.push_back(all[i]);
    return out;
}

ListCaches build_list_caches(const std::vector<ResourceItem>& all, const ListQuery& query) {
    ListCaches caches;
    caches.filtered = std::make_shared<const std::vector<ResourceItem>>(filter_resources(all, query));
    const auto& filtered = *caches.filtered;
    const auto count = [&](const char* type) {
        return static_cast<std::size_t>(std::count_if(
            filtered.begin(), filtered.end(), [&](const ResourceItem& i) { return i.type == type; }));
    };
    // A list made only of one kind (the Audio tab, an album folder) is shared, not copied:
    // the lists are read-only.
    const auto only = [&](const char* type) -> std::shared_ptr<const std::vector<ResourceItem>> {
        if (count(type) == filtered.size()) return caches.filtered;
        std::vector<ResourceItem> part;
        for (const auto& item : filtered) {
            if (item.type == type) part.push_back(item);
        }
        return std::make_shared<const std::vector<ResourceItem>>(std::move(part));
    };
    caches.audio = only("audio");
    caches.images = only("image");
    caches.counts = count_resources(all);
    return caches;
}

std::vector<ResourceItem> collect_audio_items(const std::vector<ResourceItem>& items) {
    std::vector<ResourceItem> out;
    for (const auto& item : items) {
        if (item.type == "audio") out.push_back(item);
    }
    return out;
}

NavCounts count_resources(const std::vector<ResourceItem>& all) {
    NavCounts counts{};
    std::unordered_set<std::string_view> folders;
    folders.reserve(all.size());
    for (const auto& item : all) {
        folders.insert(item.folder);
        if (item.type == "audio") ++counts[2];
        else if (item.type == "video") ++counts[3];
        else if (item.type == "image") ++counts[4];
        else ++counts[5];
    }
    counts[0] = all.size();
    counts[1] = folders.size();
    return counts;
}

}  // namespace larkhome::app
