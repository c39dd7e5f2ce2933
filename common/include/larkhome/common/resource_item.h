#pragma once
#include "larkhome/common/json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace larkhome {

// One shared file as the desktop's scanner records it. Field order is also
// the key order of its JSON form.
struct ResourceItem {
    std::string id;
    std::uint64_t user_id = 0;
    std::string device_id;
    std::string name;
    std::string folder;
    std::string type;
    std::string path;
    std::uint64_t size = 0;
    std::string mime_type;
    std::int64_t duration = 0;
    std::string thumbnail;

    bool operator==(const ResourceItem&) const = default;
};

// JSON object with keys in field order; "duration" left out when 0 and
// "thumbnail" left out when empty.
json::Json resource_item_to_json(const ResourceItem& item);

// JSON array of the records in list order ([] for none).
json::Json resource_items_to_json(const std::vector<ResourceItem>& items);

}  // namespace larkhome
