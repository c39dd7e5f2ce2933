// Fuzz target: the tunnel message readers: the general reader (fast path and
// full reader) and the relay's straight catalogue reader. A text the general
// reader accepts must survive a write and a second read unchanged; a text the
// catalogue reader accepts must be a catalogue the general reader accepts too,
// holding the same records, field by field.
#include "larkhome/common/tunnel_message.h"
#include "tunnel/sync_reader.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using larkhome::server::tunnel::SyncRecord;

// The record the general reader's tree holds at one place of the payload, or
// nothing when that element is outside the plain shape.
std::optional<SyncRecord> RecordOf(const larkhome::json::Json& element) {
    SyncRecord r;
    if (element.is_null()) return r;
    if (!element.is_object()) return std::nullopt;
    for (auto it = element.begin(); it != element.end(); ++it) {
        const std::string& k = it.key();
        const auto& v = it.value();
        std::string* text = k == "id"          ? &r.id
                            : k == "device_id" ? &r.device_id
                            : k == "name"      ? &r.name
                            : k == "folder"    ? &r.folder
                            : k == "type"      ? &r.type
                            : k == "path"      ? &r.path
                            : k == "mime_type" ? &r.mime_type
                            : k == "thumbnail" ? &r.thumbnail
                                               : nullptr;
        long long* number = k == "user_id"    ? &r.user_id
                            : k == "size"     ? &r.size
                            : k == "duration" ? &r.duration
                                              : nullptr;
        if (v.is_null()) continue;
        if (text) {
            if (!v.is_string()) return std::nullopt;
            *text = v.get<std::string>();
        } else if (number) {
            if (v.is_number_unsigned()) {
                if (v.get<std::uint64_t>() >
                    static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
                    return std::nullopt;
            } else if (!v.is_number_integer() || (number == &r.user_id && v.get<long long>() < 0)) {
                return std::nullopt;
            }
            *number = v.get<long long>();
        } else if (v.is_object() || v.is_array()) {
            return std::nullopt;
        }
    }
    return r;
}

bool Same(const SyncRecord& a, const SyncRecord& b) {
    return a.id == b.id && a.device_id == b.device_id && a.name == b.name && a.folder == b.folder &&
           a.type == b.type && a.path == b.path && a.mime_type == b.mime_type && a.thumbnail == b.thumbnail &&
           a.user_id == b.user_id && a.size == b.size && a.duration == b.duration;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = larkhome::read_tunnel_message(text);
    if (auto records = larkhome::server::tunnel::ReadSyncMessage(text)) {
        if (!read || read.message->type != "sync_resources" || !read.message->payload ||
            !read.message->payload->is_array() || read.message->payload->size() != records->size())
            std::abort();
        for (std::size_t i = 0; i < records->size(); ++i) {
            auto expected = RecordOf((*read.message->payload)[i]);
            if (!expected || !Same(*expected, (*records)[i])) std::abort();
        }
    }
    if (!read) return 0;
    for (const std::string& written : {larkhome::write_tunnel_message_desktop(*read.message),
                                       larkhome::write_tunnel_message_relay(*read.message)}) {
        auto again = larkhome::read_tunnel_message(written);
        if (!again || !(*again.message == *read.message)) std::abort();
    }
    return 0;
}
