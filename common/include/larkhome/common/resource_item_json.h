#pragma once
// The JSON form of a catalogue record: the desktop's ResourceItem in the catalogue message and
// the relay's stored row in its replies write the same keys in the same order through it.
#include "larkhome/common/json.h"
#include "larkhome/common/resource_item.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace larkhome {

// The catalogue fields of one record, viewed in place (no copy of the caller's texts); valid
// while the record it points into lives.
struct ResourceFields {
    std::string_view id;
    std::uint64_t user_id = 0;
    std::string_view device_id;
    std::string_view name;
    std::string_view folder;
    std::string_view type;
    std::string_view path;
    // A number as the record holds it: unsigned in the desktop's, signed as the relay stores it.
    json::Json size = 0;
    std::string_view mime_type;
    std::int64_t duration = 0;
    std::string_view thumbnail;
};

// JSON object with keys in field order; "duration" left out when 0 and "thumbnail" left out
// when empty. A caller with more keys (the relay's times) appends them after these.
json::Json resource_fields_to_json(const ResourceFields& fields);

// resource_fields_to_json of the item's fields.
json::Json resource_item_to_json(const ResourceItem& item);

// JSON array of the records in list order ([] for none).
json::Json resource_items_to_json(const std::vector<ResourceItem>& items);

}  // namespace larkhome
