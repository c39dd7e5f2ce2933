#pragma once
// A desktop's catalogue message read straight into records: a catalogue can
// fill a 64 MiB message, and building its JSON tree first would cost several
// times that. Pure: no sockets, no database.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::server::tunnel {

// One catalogue record as the desktop reported it (keys of ResourceItem).
struct SyncRecord {
    std::string id, device_id, name, folder, type, path, mime_type, thumbnail;
    long long user_id = 0, size = 0, duration = 0;
};

// Reads {"type":"sync_resources", "device_id":"...", "payload":[{...}, null, ...]}
// in one pass without a tree: records of plain values (unknown keys skipped,
// nulls left empty), keys once each. nullopt for any other text, including
// every fault: the full tunnel message reader then decides and words it.
std::optional<std::vector<SyncRecord>> ReadSyncMessage(std::string_view text);

// True when the text opens as a catalogue message ({"type":"sync_resources"),
// the shape the desktop writes; a cheap test before ReadSyncMessage.
bool LooksLikeSyncMessage(std::string_view text);

}  // namespace larkhome::server::tunnel
