#pragma once
// A desktop's catalogue sync: the records it reported filed as that desktop's
// whole catalogue, on the blocking pool. Used by the tunnel's read loop.
#include "http/blocking.h"
#include "larkhome/common/asio.h"
#include "larkhome/common/json.h"
#include "tunnel/sync_reader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace larkhome::server::database {
class Database;
}

namespace larkhome::server::tunnel {

class CatalogueSync {
public:
    CatalogueSync(database::Database& db, http::BlockingPool& pool) : db_(db), pool_(pool) {}

    // Files the records (read by the sync reader) as this desktop's catalogue;
    // ids get the account's prefix. Logs the outcome; never throws.
    asio::awaitable<void> Store(std::uint64_t user_id, const std::string& device_id,
                                std::vector<SyncRecord> items);
    // The same for a payload the general message reader parsed; a payload of
    // the wrong shape is logged and changes nothing.
    asio::awaitable<void> StoreTree(std::uint64_t user_id, const std::string& device_id, json::Json payload);

private:
    database::Database& db_;
    http::BlockingPool& pool_;
};

// Reads the payload as a list of catalogue records (keys of ResourceItem;
// unknown keys skipped, null or missing values empty); each record's tree is
// freed once read. Throws std::runtime_error on a value of the wrong kind.
std::vector<SyncRecord> ParseSyncRecords(json::Json& payload);

}  // namespace larkhome::server::tunnel
