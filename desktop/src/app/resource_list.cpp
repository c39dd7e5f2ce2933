/*
 * Works out, once per catalogue, what the list rebuilds reuse: record kinds, two sorted position
 * lists and the sidebar counts. The constructor derives them from the scan result, then stores
 * everything behind one pointer to const, so copies of a list share a block that stays fixed.
 * Empty lists share one block too.
 */
#include "app/resource_list.h"

#include "app/text_case.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_set>

namespace larkhome::app {

// The match is exact, so "Audio" or an empty type gives Other.
ItemKind item_kind(const ResourceItem& item) {
    if (item.type == "audio") return ItemKind::Audio;
    if (item.type == "video") return ItemKind::Video;
    if (item.type == "image") return ItemKind::Image;
    if (item.type == "file") return ItemKind::File;
    return ItemKind::Other;
}

NavCounts count_resources(const std::vector<ResourceItem>& all) {
    NavCounts counts{};
    // The views point into the records' own strings, so `all` must stay unchanged while the set is
    // in use. Folders "a", "b", "a" count as 2.
    std::unordered_set<std::string_view> folders;
    folders.reserve(all.size());
    for (const auto& item : all) {
        folders.insert(item.folder);
        switch (item_kind(item)) {
            case ItemKind::Audio: ++counts[2]; break;
            case ItemKind::Video: ++counts[3]; break;
            case ItemKind::Image: ++counts[4]; break;
            case ItemKind::File:
            // Sharing a slot with File makes slots 2 to 5 add up to the total in slot 0.
            case ItemKind::Other: ++counts[5]; break;
        }
    }
    counts[0] = all.size();
    counts[1] = folders.size();
    return counts;
}

namespace {

std::vector<std::size_t> scan_positions(std::size_t n) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    return order;
}

// Ties broken by position give exactly what a stable sort gives.
std::vector<std::size_t> name_order_of(const std::vector<ResourceItem>& items) {
    // Lowered once per record, not in each comparison, and indexed by scan position.
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const auto& item : items) keys.push_back(unicode_lower(item.name));
    std::vector<std::size_t> order = scan_positions(items.size());
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int c = keys[a].compare(keys[b]);
        return c < 0 || (c == 0 && a < b);
    });
    return order;
}

std::vector<std::size_t> size_order_of(const std::vector<ResourceItem>& items) {
    std::vector<std::size_t> order = scan_positions(items.size());
    // Sizes 5, 9, 9 give the order 1, 2, 0.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const std::uint64_t sa = items[a].size, sb = items[b].size;
        return sa > sb || (sa == sb && a < b);
    });
    return order;
}

}  // namespace

std::shared_ptr<const ResourceList::Data> ResourceList::empty_data() {
    static const auto empty = std::make_shared<const Data>();
    return empty;
}

ResourceList::ResourceList() : data_(empty_data()) {}

ResourceList::ResourceList(std::vector<ResourceItem> items) {
    auto data = std::make_shared<Data>();
    data->kinds.reserve(items.size());
    for (const auto& item : items) data->kinds.push_back(item_kind(item));
    data->by_name = name_order_of(items);
    data->by_size = size_order_of(items);
    data->counts = count_resources(items);
    // Moved last, because the steps above still read `items`.
    data->items = std::move(items);
    data_ = std::move(data);
}

void ResourceList::clear() { data_ = empty_data(); }

}  // namespace larkhome::app
