/*
 * Turns resource records into JSON. A list is converted item by item, and each item is first
 * mapped to the common field set, so the choice of keys is made in one place.
 */
#include "larkhome/common/resource_item_json.h"

namespace larkhome {

json::Json resource_fields_to_json(const ResourceFields& f) {
    json::Json obj = json::Json::object();
    obj["id"] = f.id;
    obj["user_id"] = f.user_id;
    obj["device_id"] = f.device_id;
    obj["name"] = f.name;
    obj["folder"] = f.folder;
    obj["type"] = f.type;
    obj["path"] = f.path;
    obj["size"] = f.size;
    obj["mime_type"] = f.mime_type;
    // Duration and thumbnail are left out when zero or empty; the other keys are written even
    // then, so a size of 0 still appears.
    if (f.duration != 0) obj["duration"] = f.duration;
    if (!f.thumbnail.empty()) obj["thumbnail"] = f.thumbnail;
    return obj;
}

json::Json resource_item_to_json(const ResourceItem& item) {
    // A field missing from this list would silently take its default value, so a new field must be
    // added here as well.
    return resource_fields_to_json({.id = item.id,
                                    .user_id = item.user_id,
                                    .device_id = item.device_id,
                                    .name = item.name,
                                    .folder = item.folder,
                                    .type = item.type,
                                    .path = item.path,
                                    .size = item.size,
                                    .mime_type = item.mime_type,
                                    .duration = item.duration,
                                    .thumbnail = item.thumbnail});
}

json::Json resource_items_to_json(const std::vector<ResourceItem>& items) {
    // Starting from an explicit array makes an empty list come out as [] and not null.
    json::Json arr = json::Json::array();
    for (const auto& item : items) arr.push_back(resource_item_to_json(item));
    return arr;
}

}  // namespace larkhome
