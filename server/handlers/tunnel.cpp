// The tunnel's HTTP entry: keeps the desktop's device row in step and hands
// the request to the broker, which upgrades it and serves the tunnel.
#include "database/db.h"
#include "database/device_store.h"
#include "handlers/handlers.h"
#include "http/log_text.h"
#include "relay.h"
#include "tunnel/broker.h"

#include <spdlog/spdlog.h>

namespace larkhome::server::handlers {

asio::awaitable<void> TunnelWS(RequestContext& ctx) {
    Relay& relay = ctx.relay();
    const std::uint64_t user_id = ctx.user_id;
    const std::string device_id = ctx.query("device_id");
    if (device_id.empty()) {
        co_await ctx.ReplyError(400, "缺少 device_id 参数");
        co_return;
    }
    std::string device_name = ctx.query("device_name");
    if (device_name.empty()) device_name = "My PC";
    const std::string device_type =
        ctx.has_query("device_type") ? ctx.query("device_type") : std::string("pc");

    // A request that cannot become a tunnel is refused by the upgrade below;
    // it must not mark the device online first.
    if (tunnel::IsWebSocketUpgrade(ctx)) {
        // Database trouble never stops the tunnel: it is only logged.
        auto filed = co_await relay.Try(
            [&] { relay.db().devices().FileOnTunnelOpen(user_id, device_id, device_name, device_type); });
        if (!filed) spdlog::warn("⚠️ 更新设备记录失败: UserID={}, {}", user_id, http::LogText(filed.error));
    }
    spdlog::info("🔌 收到隧道连接请求: UserID={}, DeviceID={} ({})", user_id, http::LogText(device_id),
                 http::LogText(device_name));
    co_await relay.broker().HandleWebSocket(ctx, user_id, device_id, device_name);
}

}  // namespace larkhome::server::handlers
