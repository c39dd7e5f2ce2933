#pragma once
// The JSON form of ResourceItem, for the catalogue message and the relay's tests.
#include "larkhome/common/json.h"
#include "larkhome/common/resource_item.h"

#include <vector>

namespace larkhome {

// JSON object with keys in field order; "duration" left out when 0 and
// "thumbnail" left out when empty.
json::Json resource_item_to_json(const ResourceItem& item);

// JSON array of the records in list order ([] for none).
json::Json resource_items_to_json(const std::vector<ResourceItem>& items);

}  // namespace larkhome
