#include <spdlog/spdlog.h>

#include "database/catalogue_store.h"
#include "database/db.h"
#include "handlers/catalogue_query.h"
#include "handlers/handlers.h"
#include "handlers/relay_common.h"
#include "http/blocking.h"

namespace larkhome::server::handlers {

asio::awaitable<void> ListResources(RequestContext& ctx) {
    database::CatalogueQuery query;
    if (std::string type = ctx.query("type"); type != "all") query.type = std::move(type);
    query.folder = ctx.query("folder");
    if (const std::string keyword = ctx.query("keyword"); !keyword.empty()) query.keyword = LowerUnicode(keyword);
    query.device_id = ctx.query("device_id");
    query.page = ParsePage(ctx.query("page"));
    query.page_size = ParsePageSize(ctx.query("page_size"));
    query.order_by = SortClause(ctx.query("sort"));

    auto page = co_await http::TryBlocking([&] { return database::DB().catalogue().List(ctx.user_id, query); });
    if (!page) {
        co_await ctx.ReplyError(500, "查询资源失败: " + page.error);
        co_return;
    }
    json::Json list = json::Json::array();
    for (const auto& r : page->items) list.push_back(models::ResourceToJson(r));
    json::Json reply = json::Json::object();
    reply["items"] = std::move(list);
    reply["page"] = query.page;
    reply["total"] = page->total;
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
    std::string type = ctx.query("type");
    if (type == "all") type.clear();
    auto groups = co_await http::TryBlocking([&] { return database::DB().catalogue().Folders(ctx.user_id, type); });
    if (!groups) {
        co_await ctx.ReplyError(500, "获取歌单列表失败: " + groups.error);
        co_return;
    }
    json::Json items = json::Json::array();
    for (const database::FolderSummary& g : *groups) {
        json::Json item = json::Json::object();
        item["folder"] = g.folder;
        item["type"] = g.type;
        item["count"] = g.count;
        item["total_size"] = g.total_size;
        item["device_id"] = g.device_id;
        items.push_back(std::move(item));
    }
    json::Json reply = json::Json::object();
    const auto n = items.size();
    reply["items"] = std::move(items);
    reply["total"] = n;
    co_await ctx.ReplyJson(200, reply);
}

}  // namespace larkhome::server::handlers
