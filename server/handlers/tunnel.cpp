// The tunnel's HTTP entry: keeps the desktop's device row in step and hands
// the request to the broker, which upgrades it and serves the tunnel.
#include "database/db.h"
#include "database/device_store.h"
#include "handlers/handlers.h"
#include "http/log_text.h"
#include "larkhome/common/utf8.h"
#include "relay.h"
#include "tunnel/broker.h"

#include <spdlog/spdlog.h>

namespace larkhome::server::handlers {

namespace {

constexpr std::size_t kLongestDeviceID = 128;  // bytes

// A device id ends up in keys, rows and log lines: it is short UTF-8 text
// without control characters (C0, DEL and C1), or it is refused.
bool UsableDeviceID(std::string_view id) {
    if (id.size() > kLongestDeviceID || !utf8::is_valid(id)) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const auto byte = static_cast<unsigned char>(id[i]);
        if (byte < 0x20 || byte == 0x7F) return false;
        // U+0080..U+009F are 0xC2 0x80..0x9F in valid UTF-8.
        if (byte == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9F) return false;
    }
    return true;
}

}  // namespace

asio::awaitable<void> TunnelWS(RequestContext& ctx) {
    Relay& relay = ctx.relay();
    const std::uint64_t user_id = ctx.user_id;
    const std::string device_id = ctx.query("device_id");
    if (device_id.empty()) {
        co_await ctx.ReplyError(400, "缺少 device_id 参数");
        co_return;
    }
    // Ids stored before this rule stay as they are; only new handshakes are held to it.
    if (!UsableDeviceID(device_id)) {
        co_await ctx.ReplyError(400,
                                "device_id 参数不合法: 须为不超过 128 字节的 UTF-8 文本，且不含控制字符");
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
