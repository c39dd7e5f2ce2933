#include "larkhome/common/resource_item_json.h"

namespace larkhome {

json::Json resource_item_to_json(const ResourceItem& item) {
    json::Json obj = json::Json::object();
    obj["id"] = item.id;
    obj["user_id"] = item.user_id;
    obj["device_id"] = item.device_id;
    obj["name"] = item.name;
    obj["folder"] = item.folder;
    obj["type"] = item.type;
    obj["path"] = item.path;
    obj["size"] = item.size;
    obj["mime_type"] = item.mime_type;
    if (item.duration != 0) obj["duration"] = item.duration;
    if (!item.thumbnail.empty()) obj["thumbnail"] = item.thumbnail;
    return obj;
}

json::Json resource_items_to_json(const std::vector<ResourceItem>& items) {
    json::Json arr = json::Json::array();
    for (const auto& item : items) arr.push_back(resource_item_to_json(item));
    return arr;
}

}  // namespace larkhome
