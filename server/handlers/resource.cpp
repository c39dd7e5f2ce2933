#include <spdlog/spdlog.h>

#include "database/db.h"
#include "handlers/catalogue_query.h"
#include "handlers/handlers.h"
#include "handlers/relay_common.h"
#include "http/blocking.h"

namespace larkhome::server::handlers {
namespace {

std::string ErrorText(const std::exception& e) { return database::ErrorText(e); }

}  // namespace

asio::awaitable<void> ListResources(RequestContext& ctx) {
    using database::Bind;
    const long long user = static_cast<long long>(ctx.user_id);
    std::string where = " WHERE user_id = :uid";
    std::vector<Bind> binds{Bind::Number("uid", user)};
    const std::string type = ctx.query("type");
    if (!type.empty() && type != "all") {
        where += " AND type = :type";
        binds.push_back(Bind::Text("type", type));
    }
    if (const std::string folder = ctx.query("folder"); !folder.empty()) {
        where += " AND folder = :folder";
        binds.push_back(Bind::Text("folder", folder));
    }
    if (const std::string keyword = ctx.query("keyword"); !keyword.empty()) {
        const std::string pattern = "%" + LowerUnicode(keyword) + "%";
        where += " AND (LOWER(name) LIKE :kw1 OR LOWER(path) LIKE :kw2)";
        binds.push_back(Bind::Text("kw1", pattern));
        binds.push_back(Bind::Text("kw2", pattern));
    }
    if (const std::string device = ctx.query("device_id"); !device.empty()) {
        where += " AND device_id = :device";
        binds.push_back(Bind::Text("device", device));
    }
    const std::int64_t page = ParsePage(ctx.query("page"));
    const std::int64_t page_size = ParsePageSize(ctx.query("page_size"));
    const std::string order = SortClause(ctx.query("sort"));

    long long total = 0;
    std::vector<models::Resource> items;
    std::string failure;
    try {
        co_await http::RunBlocking([&] {
            return database::WithSession([&](soci::session& sql) {
                try {
                    soci::statement count(sql);
                    std::vector<Bind> count_binds = binds;
                    database::BindAll(count, count_binds);
                    count.exchange(soci::into(total));
                    count.alloc();
                    count.prepare("SELECT COUNT(*) FROM resources" + where);
                    count.define_and_bind();
                    count.execute(true);
                } catch (const std::exception&) {
                    total = 0;  // a failing count gives 0
                }
                std::vector<Bind> page_binds = binds;
                page_binds.push_back(Bind::Number("lim", page_size));
                page_binds.push_back(Bind::Number("off", (page - 1) * page_size));
                database::ResourceRow row;
                soci::statement st(sql);
                database::BindAll(st, page_binds);
                row.Exchange(st);
                st.alloc();
                st.prepare("SELECT " + std::string(database::kResourceColumns) + " FROM resources" + where +
                           " ORDER BY " + order + " LIMIT :lim OFFSET :off");
                st.define_and_bind();
                if (st.execute(true)) {
                    do {
                        items.push_back(row.Take());
                    } while (st.fetch());
                }
            });
        });
    } catch (const std::exception& e) {
        failure = ErrorText(e);
    }
    if (!failure.empty()) {
        co_await ctx.ReplyError(500, "查询资源失败: " + failure);
        co_return;
    }
    json::Json list = json::Json::array();
    for (const auto& r : items) list.push_back(models::ResourceToJson(r));
    json::Json reply = json::Json::object();
    reply["items"] = std::move(list);
    reply["page"] = page;
    reply["total"] = total;
    co_await ctx.ReplyJson(200, reply);
}

asio::awaitable<void> GetResource(RequestContext& ctx) {
    std::optional<models::Resource> found = co_await LoadOwnResource(ctx.user_id, ctx.param("id"));
    if (!found) {
        co_await ctx.ReplyError(404, "未找到该资源");
        co_return;
    }
    co_await ctx.ReplyJson(200, models::ResourceToJson(*found));
}

asio::awaitable<void> ListFolders(RequestContext& ctx) {
    using database::Bind;
    std::string where = " WHERE user_id = :uid";
    std::vector<Bind> binds{Bind::Number("uid", static_cast<long long>(ctx.user_id))};
    const std::string type = ctx.query("type");
    if (!type.empty() && type != "all") {
        where += " AND type = :type";
        binds.push_back(Bind::Text("type", type));
    }
    json::Json items = json::Json::array();
    std::string failure;
    try {
        co_await http::RunBlocking([&] {
            return database::WithSession([&](soci::session& sql) {
                std::string folder, kind, device;
                long long count = 0, total_size = 0;
                soci::indicator ind[5] = {};
                soci::statement st(sql);
                database::BindAll(st, binds);
                st.exchange(soci::into(folder, ind[0]));
                st.exchange(soci::into(kind, ind[1]));
                st.exchange(soci::into(count, ind[2]));
                st.exchange(soci::into(total_size, ind[3]));
                st.exchange(soci::into(device, ind[4]));
                st.alloc();
                st.prepare("SELECT folder, type, COUNT(*), COALESCE(SUM(size), 0), MAX(device_id) FROM resources" +
                           where + " GROUP BY folder, type ORDER BY COUNT(*) DESC");
                st.define_and_bind();
                if (st.execute(true)) {
                    do {
                        json::Json item = json::Json::object();
                        item["folder"] = ind[0] == soci::i_ok ? folder : std::string();
                        item["type"] = ind[1] == soci::i_ok ? kind : std::string();
                        item["count"] = ind[2] == soci::i_ok ? count : 0;
                        item["total_size"] = ind[3] == soci::i_ok ? total_size : 0;
                        item["device_id"] = ind[4] == soci::i_ok ? device : std::string();
                        items.push_back(std::move(item));
                    } while (st.fetch());
                }
            });
        });
    } catch (const std::exception& e) {
        failure = ErrorText(e);
    }
    if (!failure.empty()) {
        co_await ctx.ReplyError(500, "获取歌单列表失败: " + failure);
        co_return;
    }
    json::Json reply = json::Json::object();
    const auto n = items.size();
    reply["items"] = std::move(items);
    reply["total"] = n;
    co_await ctx.ReplyJson(200, reply);
}

}  // namespace larkhome::server::handlers
