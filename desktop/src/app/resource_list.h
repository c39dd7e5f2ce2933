#pragma once
// The scanned catalogue as the window keeps it: one immutable list shared by every cached list
// and view, with what each list rebuild reuses worked out once (each record's kind, the name and
// size orders, the sidebar counts). Copying shares; nothing is ever copied record by record.
#include "larkhome/common/resource_item.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace larkhome::app {

// A record's type as the tabs and counts see it (byte-exact "audio", "video", "image", "file").
enum class ItemKind : std::uint8_t { Audio, Video, Image, File, Other };

ItemKind item_kind(const ResourceItem& item);

// Sidebar badges over the whole catalogue, in this order: total, distinct folders, audio,
// video, image, other (everything else, "file" included).
using NavCounts = std::array<std::uint64_t, 6>;
NavCounts count_resources(const std::vector<ResourceItem>& all);

class ResourceList {
public:
    // The empty catalogue.
    ResourceList();
    // Takes the records in scan order and works out the orders and counts: about as long as
    // sorting the names, so the scan job builds it off the UI thread.
    ResourceList(std::vector<ResourceItem> items);  // implicit: a scan result is a catalogue

    [[nodiscard]] const std::vector<ResourceItem>& items() const { return data_->items; }
    [[nodiscard]] std::size_t size() const { return data_->items.size(); }
    [[nodiscard]] bool empty() const { return data_->items.empty(); }
    const ResourceItem& operator[](std::size_t i) const { return data_->items[i]; }
    [[nodiscard]] std::vector<ResourceItem>::const_iterator begin() const { return data_->items.begin(); }
    [[nodiscard]] std::vector<ResourceItem>::const_iterator end() const { return data_->items.end(); }
    // Becomes the empty catalogue; lists made from the old one keep it.
    void clear();

    [[nodiscard]] ItemKind kind(std::size_t i) const { return data_->kinds[i]; }
    // Positions in Unicode lower-cased name order (byte order of the lowered names), ties in
    // scan order. Any subset walked in this order is that subset stably sorted by name.
    [[nodiscard]] const std::vector<std::size_t>& name_order() const { return data_->by_name; }
    // Positions largest first, ties in scan order (same subset property).
    [[nodiscard]] const std::vector<std::size_t>& size_order() const { return data_->by_size; }
    [[nodiscard]] const NavCounts& counts() const { return data_->counts; }

private:
    struct Data {
        std::vector<ResourceItem> items;
        std::vector<ItemKind> kinds;
        std::vector<std::size_t> by_name;
        std::vector<std::size_t> by_size;
        NavCounts counts{};
    };
    static std::shared_ptr<const Data> empty_data();

    std::shared_ptr<const Data> data_;
};

}  // namespace larkhome::app
