#pragma once
// The rules of the library list, apart from widgets: what kind of row an item gets, how each
// kind and state looks, which row is the current track and where an item stands in a list.
#include "app/icons.h"
#include "audio/audio_engine.h"
#include "larkhome/common/resource_item.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::ui::views {

// By the item's `type`, compared exactly; anything but the three media words is Other.
enum class RowKind { Audio, Video, Image, Other };
RowKind row_kind(std::string_view type);

// Colours are 0xRRGGBB.
struct RowLook {
    std::uint32_t icon_box_background;
    app::IconName kind_icon;
    std::uint32_t kind_color;
    const char* action_zh;
    const char* action_en;
    app::IconName action_icon;
    std::uint32_t action_background;
    std::uint32_t action_color;
};
// `current` only matters for audio rows; `playing` only for the current one.
RowLook row_look(RowKind kind, bool current, bool playing);

// The id of the snapshot's current track: the queue entry at `current_index` when that lies
// inside the queue.
std::optional<std::string> current_track_id(const audio::AudioSnapshot& snapshot);

// Position of the first entry with `id`; 0 when none has it (or the list is empty).
std::size_t index_of_id(const std::vector<ResourceItem>& items, const std::string& id);

}  // namespace larkhome::ui::views
