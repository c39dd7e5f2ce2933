#pragma once
// Into-buffers for one row of each table, bound once to a statement and read
// after every fetch; a NULL column leaves the record's default.
#include "database/lease.h"
#include "models/models.h"

#include <soci/soci.h>

#include <string>

namespace larkhome::server::database {

// Column lists matching the rows below, in exchange order.
inline constexpr const char* kUserColumns =
    "id, account_uid, username, password_hash, nickname, created_at, updated_at";
inline constexpr const char* kResourceColumns =
    "id, user_id, device_id, name, folder, type, path, size, mime_type, duration, thumbnail, "
    "created_at, updated_at";
inline constexpr const char* kDeviceColumns =
    "id, user_id, device_name, device_type, CASE WHEN is_online THEN 1 ELSE 0 END, last_seen_at, created_at";

struct UserRow {
    long long id = 0;
    std::string account_uid, username, password_hash, nickname, created_at, updated_at;
    soci::indicator ind[7] = {};
    void Exchange(soci::statement& st);
    [[nodiscard]] models::User Take() const;
};

struct ResourceRow {
    std::string id, device_id, name, folder, type, path, mime_type, thumbnail, created_at, updated_at;
    long long user_id = 0, size = 0, duration = 0;
    soci::indicator ind[13] = {};
    void Exchange(soci::statement& st);
    [[nodiscard]] models::Resource Take() const;
};

struct DeviceRow {
    std::string id, device_name, device_type, last_seen_at, created_at;
    long long user_id = 0;
    int is_online = 0;
    soci::indicator ind[7] = {};
    void Exchange(soci::statement& st);
    [[nodiscard]] models::Device Take() const;
};

// A kept statement with one key parameter (`:name` in its text) reading rows into `row`.
template <class Key, class Row>
struct RowsByKey : CachedStatement {
    Key key{};
    Row row;
    RowsByKey(soci::session& sql, const std::string& text, const char* name) : CachedStatement(sql) {
        st.exchange(soci::use(key, name));
        row.Exchange(st);
        Prepare(text);
    }
};

}  // namespace larkhome::server::database
