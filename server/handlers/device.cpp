#include <spdlog/spdlog.h>

#include "database/db.h"
#include "handlers/handlers.h"
#include "http/blocking.h"
#include "http/log_text.h"

namespace larkhome::server::handlers {

asio::awaitable<void> ListDevices(RequestContext& ctx) {
    const long long user = static_cast<long long>(ctx.user_id);
    json::Json devices = json::Json::array();
    std::string failure;
    try {
        co_await http::RunBlocking([&] {
            return database::WithSession([&](soci::session& sql) {
                database::DeviceRow row;
                long long uid = user;
                soci::statement st(sql);
                st.exchange(soci::use(uid, "uid"));
                row.Exchange(st);
                st.alloc();
                st.prepare("SELECT " + std::string(database::kDeviceColumns) +
                           " FROM devices WHERE user_id = :uid ORDER BY last_seen_at DESC NULLS LAST");
                st.define_and_bind();
                if (st.execute(true)) {
                    do {
                        devices.push_back(models::DeviceToJson(row.Take()));
                    } while (st.fetch());
                }
            });
        });
    } catch (const std::exception& e) {
        failure = database::ErrorText(e);
    }
    if (!failure.empty()) {
        co_await ctx.ReplyError(500, "获取设备列表失败: " + failure);
        co_return;
    }
    json::Json reply = json::Json::object();
    reply["devices"] = std::move(devices);
    co_await ctx.ReplyJson(200, reply);
}

asio::awaitable<void> DeleteDevice(RequestContext& ctx) {
    const std::string id = ctx.param("id");
    const long long user = static_cast<long long>(ctx.user_id);
    // Two separate statements; their errors are not reported.
    co_await http::RunBlocking([&] {
        try {
            soci::session sql(database::DB().pool());
            try {
                sql << "DELETE FROM devices WHERE user_id = :u AND id = :id", soci::use(user, "u"), soci::use(id, "id");
            } catch (const std::exception& e) {
                spdlog::warn("⚠️ 删除设备记录失败: {}", http::LogText(database::ErrorText(e)));
            }
            try {
                sql << "DELETE FROM resources WHERE user_id = :u AND device_id = :id", soci::use(user, "u"),
                    soci::use(id, "id");
            } catch (const std::exception& e) {
                spdlog::warn("⚠️ 删除设备资源失败: {}", http::LogText(database::ErrorText(e)));
            }
        } catch (const std::exception& e) {
            spdlog::warn("⚠️ 解绑设备失败: {}", http::LogText(database::ErrorText(e)));
        }
    });
    json::Json reply = json::Json::object();
    reply["message"] = "设备解绑成功";
    co_await ctx.ReplyJson(200, reply);
}

}  // namespace larkhome::server::handlers
