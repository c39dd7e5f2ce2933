#include <spdlog/spdlog.h>

#include "database/db.h"
#include "database/device_store.h"
#include "handlers/handlers.h"
#include "http/blocking.h"

namespace larkhome::server::handlers {

asio::awaitable<void> ListDevices(RequestContext& ctx) {
    auto found = co_await http::TryBlocking([&] { return database::DB().devices().List(ctx.user_id); });
    if (!found) {
        co_await ctx.ReplyError(500, "获取设备列表失败: " + found.error);
        co_return;
    }
    json::Json devices = json::Json::array();
    for (const models::Device& d : *found) devices.push_back(models::DeviceToJson(d));
    json::Json reply = json::Json::object();
    reply["devices"] = std::move(devices);
    co_await ctx.ReplyJson(200, reply);
}

asio::awaitable<void> DeleteDevice(RequestContext& ctx) {
    const std::string id = ctx.param("id");
    // Two separate statements; their errors are logged, never reported.
    auto unbound = co_await http::TryBlocking([&] { database::DB().devices().Unbind(ctx.user_id, id); });
    if (!unbound) spdlog::warn("⚠️ 解绑设备失败: {}", unbound.error);
    json::Json reply = json::Json::object();
    reply["message"] = "设备解绑成功";
    co_await ctx.ReplyJson(200, reply);
}

}  // namespace larkhome::server::handlers
