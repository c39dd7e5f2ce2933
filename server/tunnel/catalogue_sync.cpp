/*
 * Turns a desktop's reported resource list into rows and replaces the stored catalogue of that
 * desktop with them. StoreTree parses a JSON payload and hands the records to Store, which can
 * also be called directly with records already read. Store stamps the owner on every record before
 * the database work runs on the blocking pool. Strings are moved at each step, from tree to record
 * to row, so each stage uses up the one before it.
 */
#include "tunnel/catalogue_sync.h"

#include "database/catalogue_store.h"
#include "database/db.h"
#include "http/log_text.h"
#include "models/models.h"

#include <spdlog/spdlog.h>

#include <malloc.h>

#include <stdexcept>

namespace larkhome::server::tunnel {
namespace {

std::runtime_error WrongKind(const std::string& what, const std::string& into) {
    return std::runtime_error("json: cannot unmarshal " + what + " into " + into);
}

// Null leaves `out` as it was. The text is moved out of the tree, so a value can be read only
// once.
void ReadText(json::Json& v, const std::string& key, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) throw WrongKind(v.type_name(), "field " + key + " of type string");
    out = std::move(v.get_ref<std::string&>());
}

// The unsigned test comes first because the JSON library also counts unsigned values as integers.
// A value above the signed 64-bit maximum is refused as it would not fit `out`; -1 passes for a
// size but not for a user_id, and a fraction such as 1.5 is refused for both.
void ReadNumber(const json::Json& v, const std::string& key, long long& out, bool is_unsigned) {
    if (v.is_null()) return;
    bool ok = false;
    if (v.is_number_unsigned())
        ok = v.get<unsigned long long>() <= 9223372036854775807ULL;
    else if (v.is_number_integer())
        ok = !is_unsigned || v.get<long long>() >= 0;
    if (!ok)
        throw WrongKind(json::dump(v), "field " + key + " of type " + (is_unsigned ? "uint64" : "int64"));
    out = v.get<long long>();
}

// Kinds are checked for the known keys only. Store later overwrites user_id and device_id, yet a
// wrong kind in either still rejects the record, and with it the whole list.
SyncRecord ReadRecord(json::Json& element) {
    if (!element.is_object()) throw WrongKind(element.type_name(), "a resource");
    SyncRecord item;
    for (auto it = element.begin(); it != element.end(); ++it) {
        const std::string& k = it.key();
        json::Json& v = it.value();
        if (k == "id")
            ReadText(v, k, item.id);
        else if (k == "user_id")
            ReadNumber(v, k, item.user_id, true);
        else if (k == "device_id")
            ReadText(v, k, item.device_id);
        else if (k == "name")
            ReadText(v, k, item.name);
        else if (k == "folder")
            ReadText(v, k, item.folder);
        else if (k == "type")
            ReadText(v, k, item.type);
        else if (k == "path")
            ReadText(v, k, item.path);
        else if (k == "size")
            ReadNumber(v, k, item.size, false);
        else if (k == "mime_type")
            ReadText(v, k, item.mime_type);
        else if (k == "duration")
            ReadNumber(v, k, item.duration, false);
        else if (k == "thumbnail")
            ReadText(v, k, item.thumbnail);
    }
    return item;
}

// The catalogue store takes the records themselves; their strings move, only
// the list's length is used afterwards.
void ReplaceCatalogue(database::Database& db, std::uint64_t user_id, const std::string& device_id,
                      std::vector<SyncRecord>& items) {
    std::vector<models::Resource> rows;
    rows.reserve(items.size());
    for (SyncRecord& it : items) {
        models::Resource& r = rows.emplace_back();
        r.ID = std::move(it.id);
        // Store set this from the unsigned account id, so the cast gives that same id back.
        r.UserID = static_cast<std::uint64_t>(it.user_id);
        r.DeviceID = std::move(it.device_id);
        r.Name = std::move(it.name);
        r.Folder = std::move(it.folder);
        r.Type = std::move(it.type);
        r.Path = std::move(it.path);
        r.Size = it.size;
        r.MimeType = std::move(it.mime_type);
        r.Duration = it.duration;
        r.Thumbnail = std::move(it.thumbnail);
    }
    db.catalogue().Replace(user_id, device_id, rows);
}

}  // namespace

// All or nothing: one bad record throws and no list is returned. The payload is used up along the
// way, so it cannot be parsed again after a failure.
std::vector<SyncRecord> ParseSyncRecords(json::Json& payload) {
    if (!payload.is_array())
        throw WrongKind(payload.is_null() ? "empty payload" : payload.type_name(), "a resource list");
    std::vector<SyncRecord> items;
    items.reserve(payload.size());
    for (auto& element : payload) {
        // A null element still yields a record, an empty one, which keeps the count equal to the
        // payload's length.
        if (element.is_null()) {
            items.emplace_back();
            continue;
        }
        items.push_back(ReadRecord(element));
        element = nullptr;  // this record is read: its tree goes now, not with the whole list
    }
    return items;
}

asio::awaitable<void> CatalogueSync::StoreTree(std::uint64_t user_id, const std::string& device_id,
                                               json::Json payload) {
    std::vector<SyncRecord> items;
    try {
        items = ParseSyncRecords(payload);
        // Drops what remains of the tree before the wait on the database, so it does not stay in
        // memory beside the records.
        payload = nullptr;
    } catch (const std::exception& e) {
        spdlog::error("❌ 解析资源同步列表失败: {}", http::LogText(e.what()));
        // Returning before Store leaves the catalogue already filed untouched.
        co_return;
    }
    co_await Store(user_id, device_id, std::move(items));
}

asio::awaitable<void> CatalogueSync::Store(std::uint64_t user_id, const std::string& device_id,
                                           std::vector<SyncRecord> items) {
    spdlog::info("🔄 收到来自 PC 的资源同步: UserID={}, DeviceID={}, 资源数={}", user_id,
                 http::LogText(device_id), items.size());
    const std::string prefix = "u" + std::to_string(user_id) + "_";
    // Ownership comes from the tunnel's account and device, whatever the records claimed.
    for (SyncRecord& item : items) {
        item.user_id = static_cast<long long>(user_id);
        item.device_id = device_id;
        // Searching from position 0 makes this a starts-with test. For account 7, "a1" becomes
        // "u7_a1" and "u7_a1" stays as it is, so a repeated sync does not add the prefix twice.
        // The closing underscore keeps account 71 apart: "u71_x" becomes "u7_u71_x".
        if (item.id.rfind(prefix, 0) != 0) item.id = prefix + item.id;
    }
    // Capturing by reference works because this coroutine stays suspended, with its frame alive,
    // until the work is done. `device_id` is itself a reference, so the caller must keep it alive
    // until then too.
    auto stored =
        co_await http::TryBlocking(pool_, [&] { ReplaceCatalogue(db_, user_id, device_id, items); });
    if (!stored) {
        spdlog::error("❌ 批量写入数据库失败: {}", http::LogText(stored.error));
        co_return;
    }
    spdlog::info("✅ 成功同步 {} 个资源至 {} 数据库 (UserID={})", items.size(),
                 db_.backend() == database::Backend::kSQLite ? "SQLite" : "PostgreSQL", user_id);
    // The size was logged above, so the list can go now. Clearing alone keeps the vector's buffer,
    // hence the shrink, and both come before the trim so that it finds this memory already freed.
    items.clear();
    items.shrink_to_fit();
    // A large catalogue passed through: hand its freed memory back to the system.
    ::malloc_trim(0);
}

}  // namespace larkhome::server::tunnel
