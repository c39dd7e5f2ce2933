#pragma once
// One shared file as the desktop's scanner records it. Plain data: the window includes this, so
// the JSON form lives apart in resource_item_json.h.
#include <cstdint>
#include <string>

namespace larkhome {

// Field order is also the key order of its JSON form.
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

}  // namespace larkhome
