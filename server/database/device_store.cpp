/*
 * Runs the statements on the `devices` rows and keeps the in-memory device lists honest around
 * them. The writing methods open with a ForgetKeptAfter, so the kept lists are dropped after the
 * database work has ended. List goes the other way: it notes the epoch, queries, then keeps the
 * result under that epoch, and KeptList later answers from memory alone.
 */
#include "database/device_store.h"

#include "database/kept_accounts.h"
#include "database/lease.h"
#include "database/rows.h"

#include <spdlog/spdlog.h>

namespace larkhome::server::database {
namespace {

using DevicesOf = RowsByKey<long long, DeviceRow>;

// NULLS LAST matters on PostgreSQL, where a descending sort would otherwise put rows without a
// last-seen time first.
const std::string kDevicesOf = std::string("SELECT ") + kDeviceColumns +
                               " FROM devices WHERE user_id = :uid ORDER BY last_seen_at DESC NULLS LAST";

// Forgets the kept lists once the write is over, whether it committed or not.
struct ForgetKeptAfter {
    Database& db;
    ~ForgetKeptAfter() { db.kept().ForgetAll(); }
};

}  // namespace

void DeviceStore::FileOnTunnelOpen(std::uint64_t user_id, const std::string& device_id,
                                   const std::string& name, const std::string& type) {
    // Must be declared before the work: its destructor then runs after Run has returned or thrown.
    // Forgetting earlier would let a concurrent List keep the old rows again under the new epoch.
    ForgetKeptAfter forget{db_};
    Run(db_, [&](Lease& lease) {
        soci::session& sql = lease.sql();
        const long long uid = static_cast<long long>(user_id);
        long long found = 0;
        bool lookup_ok = true;
        try {
            sql << "SELECT COUNT(*) FROM devices WHERE id = :id", soci::use(device_id, "id"),
                soci::into(found);
        } catch (const std::exception&) {
            lookup_ok = false;  // try to file a new row all the same
        }
        if (!lookup_ok || found == 0) {
            // A new row starts with the zero time as last seen; SetOnline is what writes a real
            // one.
            const std::string zero = models::Timestamp::Zero().ToStorage();
            const std::string now = models::Timestamp::Now().ToStorage();
            sql << "INSERT INTO devices (id, user_id, device_name, device_type, is_online, last_seen_at, created_at) "
                   "VALUES (:id, :u, :n, :t, TRUE, :z, :c)",
                soci::use(device_id, "id"), soci::use(uid, "u"), soci::use(name, "n"), soci::use(type, "t"),
                soci::use(zero, "z"), soci::use(now, "c");
            return;
        }
        // Matches on the id alone, which is how a row changes accounts. The stored type and both
        // times stay as they were, so `type` counts only for a new row.
        sql << "UPDATE devices SET user_id = :u, device_name = :n, is_online = TRUE WHERE id = :id",
            soci::use(uid, "u"), soci::use(name, "n"), soci::use(device_id, "id");
    });
}

void DeviceStore::SetOnline(std::uint64_t user_id, const std::string& device_id, bool online) {
    ForgetKeptAfter forget{db_};
    Run(db_, [&](Lease& lease) {
        const std::string now = models::Timestamp::Now().ToStorage();
        const long long uid = static_cast<long long>(user_id);
        // The account is part of the condition: once a device has moved from account 1 to account
        // 2, a late "offline" for account 1 matches no row and leaves account 2's state alone.
        lease.sql()
            << (online
                    ? "UPDATE devices SET is_online = TRUE, last_seen_at = :t WHERE id = :id AND user_id = :u"
                    : "UPDATE devices SET is_online = FALSE, last_seen_at = :t WHERE id = :id AND user_id = :u"),
            soci::use(now, "t"), soci::use(device_id, "id"), soci::use(uid, "u");
    });
}

std::vector<models::Device> DeviceStore::List(std::uint64_t user_id) {
    return Run(db_, [&](Lease& lease) {
        // Has to precede the query. If this returns 7 and a write raises the epoch to 8 while the
        // rows are read, KeepDevices refuses the list made under 7.
        const std::uint64_t epoch = db_.kept().BeforeRead(lease);
        std::vector<models::Device> devices;
        auto& q = lease.Prepared<DevicesOf>(kDevicesOf, "uid");
        q.key = static_cast<long long>(user_id);
        // An account without devices skips the loop, and its empty list is kept too, so KeptList
        // can answer "none" instead of nullopt.
        if (q.Execute()) {
            do {
                devices.push_back(q.row.Take());
            } while (q.Fetch());
        }
        q.Release();
        db_.kept().KeepDevices(user_id, epoch, devices);
        return devices;
    });
}

std::optional<std::vector<models::Device>> DeviceStore::KeptList(std::uint64_t user_id) {
    return db_.kept().Devices(user_id);
}

void DeviceStore::Unbind(std::uint64_t user_id, const std::string& device_id) {
    ForgetKeptAfter forget{db_};
    Lease lease(db_);
    soci::session& sql = lease.sql();
    const long long uid = static_cast<long long>(user_id);
    // Stands outside the transaction below, so the device row stays deleted even when removing its
    // resources fails.
    try {
        sql << "DELETE FROM devices WHERE user_id = :u AND id = :id", soci::use(uid, "u"),
            soci::use(device_id, "id");
    } catch (const std::exception& e) {
        spdlog::warn("⚠️ 删除设备记录失败: {}", ErrorText(e));
    }
    try {
        WriteTransaction tr(lease);
        // Called without an account, so the kept catalogue results of every account expire, not
        // just this user's.
        RaiseCatalogueRevision(sql);
        sql << "DELETE FROM resources WHERE user_id = :u AND device_id = :id", soci::use(uid, "u"),
            soci::use(device_id, "id");
        tr.Commit();
    } catch (const std::exception& e) {
        spdlog::warn("⚠️ 删除设备资源失败: {}", ErrorText(e));
    }
}

}  // namespace larkhome::server::database
