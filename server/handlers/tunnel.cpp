// The tunnel's HTTP entry: keeps the desktop's device row in step and hands
// the request to the broker, which upgrades it and serves the tunnel.
#include "database/db.h"
#include "handlers/handlers.h"
#include "http/blocking.h"
#include "http/log_text.h"
#include "models/models.h"
#include "tunnel/broker.h"

#include <spdlog/spdlog.h>

namespace larkhome::server::handlers {

namespace {

// Files the device row: a new row for an unknown id, else the row (of any
// account) moves to this account with the new name and goes online.
void UpsertDeviceRow(std::uint64_t user_id, const std::string& device_id, const std::string& name,
                     const std::string& type) {
    soci::session sql(database::DB().pool());
    const long long uid = static_cast<long long>(user_id);
    long long found = 0;
    bool lookup_ok = true;
    try {
        sql << "SELECT COUNT(*) FROM devices WHERE id = :id", soci::use(device_id, "id"), soci::into(found);
    } catch (const std::exception&) {
        lookup_ok = false;
    }
    if (!lookup_ok || found == 0) {
        const std::string zero = models::Timestamp::Zero().ToStorage();
        const std::string now = models::Timestamp::Now().ToStorage();
        try {
            sql << "INSERT INTO devices (id, user_id, device_name, device_type, is_online, last_seen_at, created_at) "
                   "VALUES (:id, :u, :n, :t, TRUE, :z, :c)",
                soci::use(device_id, "id"), soci::use(uid, "u"), soci::use(name, "n"), soci::use(type, "t"),
                soci::use(zero, "z"), soci::use(now, "c");
        } catch (const std::exception&) {
            // Ignored: the tunnel works without its row.
        }
        return;
    }
    try {
        sql << "UPDATE devices SET user_id = :u, device_name = :n, is_online = TRUE WHERE id = :id",
            soci::use(uid, "u"), soci::use(name, "n"), soci::use(device_id, "id");
    } catch (const std::exception&) {
        // Ignored as above.
    }
}

}  // namespace

asio::awaitable<void> TunnelWS(RequestContext& ctx) {
    const std::uint64_t user_id = ctx.user_id;
    const std::string device_id = ctx.query("device_id");
    if (device_id.empty()) {
        co_await ctx.ReplyError(400, "缺少 device_id 参数");
        co_return;
    }
    std::string device_name = ctx.query("device_name");
    if (device_name.empty()) device_name = "My PC";
    const std::string device_type = ctx.has_query("device_type") ? ctx.query("device_type") : std::string("pc");

    // A request that cannot become a tunnel is refused by the upgrade below;
    // it must not mark the device online first.
    if (tunnel::IsWebSocketUpgrade(ctx)) {
        try {
            co_await http::RunBlocking([&] { UpsertDeviceRow(user_id, device_id, device_name, device_type); });
        } catch (const std::exception&) {
            // Database trouble never stops the tunnel.
        }
    }
    spdlog::info("🔌 收到隧道连接请求: UserID={}, DeviceID={} ({})", user_id, http::LogText(device_id),
                 http::LogText(device_name));
    co_await tunnel::GlobalBroker().HandleWebSocket(ctx, user_id, device_id, device_name);
}

}  // namespace larkhome::server::handlers
