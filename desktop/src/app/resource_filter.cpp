#include "app/resource_filter.h"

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

bool passes_tab(const ResourceList& all, std::size_t i, const ListQuery& q) {
    switch (q.tab) {
        case NavTab::All: return true;
        case NavTab::Playlists: return q.selected_collection && all[i].folder == *q.selected_collection;
        case NavTab::Audio: return all.kind(i) == ItemKind::Audio;
        case NavTab::Video: return all.kind(i) == ItemKind::Video;
        case NavTab::Images: return all.kind(i) == ItemKind::Image;
        case NavTab::Files: return all.kind(i) == ItemKind::File;
        case NavTab::Folders:
        case NavTab::Status: return false;
    }
    return false;
}

// The positions of `order` (all positions when null) whose `keep` flag is set, in that order.
std::vector<std::size_t> walk(const std::vector<std::size_t>* order, const std::vector<unsigned char>& keep,
                              std::size_t kept) {
    std::vector<std::size_t> rows;
    rows.reserve(kept);
    if (!order) {
        for (std::size_t i = 0; i < keep.size(); ++i)
            if (keep[i]) rows.push_back(i);
    } else {
        for (std::size_t i : *order)
            if (keep[i]) rows.push_back(i);
    }
    return rows;
}

}  // namespace

std::vector<std::size_t> select_resources(const ResourceList& all, const ListQuery& query) {
    // The tests run in scan order (records read one after the other); the catalogue's
    // precomputed orders then give the sorted result without sorting anything here.
    const std::string q = ascii_lower(query.search_query);
    std::vector<unsigned char> keep(all.size(), 0);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!passes_tab(all, i, query)) continue;
        const ResourceItem& item = all[i];
        if (!q.empty() && !contains_ascii_ci(item.name, q) && !contains_ascii_ci(item.folder, q)) continue;
        keep[i] = 1;
        ++kept;
    }
    switch (query.sort) {
        case SortMode::Name: return walk(&all.name_order(), keep, kept);
        case SortMode::SizeDesc: return walk(&all.size_order(), keep, kept);
        case SortMode::Recent: break;
    }
    return walk(nullptr, keep, kept);
}

std::vector<ResourceItem> filter_resources(const ResourceList& all, const ListQuery& query) {
    return ResourceView(all, select_resources(all, query)).to_vector();
}

ListCaches build_list_caches(const ResourceList& all, const ListQuery& query) {
    ListCaches caches;
    caches.filtered = std::make_shared<const ResourceView>(all, select_resources(all, query));
    const ResourceView& filtered = *caches.filtered;
    // A list made only of one kind (the Audio tab, an album folder) is shared, not built again:
    // the lists are read-only.
    const auto only = [&](ItemKind kind) -> std::shared_ptr<const ResourceView> {
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < filtered.size(); ++i) {
            const std::size_t row = filtered.row(i);
            if (all.kind(row) == kind) rows.push_back(row);
        }
        if (rows.size() == filtered.size()) return caches.filtered;
        return std::make_shared<const ResourceView>(all, std::move(rows));
    };
    caches.audio = only(ItemKind::Audio);
    caches.images = only(ItemKind::Image);
    caches.counts = all.counts();
    return caches;
}

std::vector<ResourceItem> collect_audio_items(const std::vector<ResourceItem>& items) {
    std::vector<ResourceItem> out;
    for (const auto& item : items) {
        if (item.type == "audio") out.push_back(item);
    }
    return out;
}

}  // namespace larkhome::app
