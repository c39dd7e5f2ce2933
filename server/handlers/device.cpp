#include <spdlog/spdlog.h>

#include "database/db.h"
#include "database/device_store.h"
#include "database/in_place.h"
#include "handlers/handlers.h"
#include "http/log_text.h"
#include "relay.h"

namespace larkhome::server::handlers {

asio::awaitable<void> ListDevices(RequestContext& ctx) {
    Relay& relay = ctx.relay();
    database::Database& db = relay.db();
    // The kept list when it is current (database/kept_accounts.h), else one
    // look-up by the account's index, a handful of rows: on SQLite it runs
    // here while a connection is idle, else on the blocking pool.
    http::Outcome<std::vector<models::Device>> found;
    if (auto kept = db.devices().KeptList(ctx.user_id)) {
        found.value = std::move(kept);
    } else {
        found = co_await database::TryShort(db, relay.blocking_pool(),
                                            [&] { return db.devices().List(ctx.user_id); });
    }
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
    Relay& relay = ctx.relay();
    auto unbound = co_await relay.Try([&] { relay.db().devices().Unbind(ctx.user_id, id); });
    if (!unbound) spdlog::warn("⚠️ 解绑设备失败: {}", http::LogText(unbound.error));
    json::Json reply = json::Json::object();
    reply["message"] = "设备解绑成功";
    co_await ctx.ReplyJson(200, reply);
}

}  // namespace larkhome::server::handlers
