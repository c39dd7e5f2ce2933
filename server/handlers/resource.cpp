#include "database/catalogue_store.h"
#include "database/db.h"
#include "handlers/catalogue_query.h"
#include "handlers/handlers.h"
#include "handlers/relay_common.h"
#include "relay.h"

namespace larkhome::server::handlers {
namespace {

// Serialised rows are written once this much has gathered.
constexpr std::size_t kWriteBytes = 64 * 1024;

database::CatalogueQuery ReadListQuery(const RequestContext& ctx) {
    database::CatalogueQuery query;
    if (std::string type = ctx.query("type"); type != "all") query.type = std::move(type);
    query.folder = ctx.query("folder");
    if (const std::string keyword = ctx.query("keyword"); !keyword.empty()) query.keyword = LowerUnicode(keyword);
    query.device_id = ctx.query("device_id");
    query.page = ParsePage(ctx.query("page"));
    query.page_size = ParsePageSize(ctx.query("page_size"));
    query.order_by = SortClause(ctx.query("sort"));
    return query;
}

// Writes {"items":[...],"page":n,"total":t}, byte for byte what dumping that
// object whole would give, in pieces of about kWriteBytes: rows may be large
// (paths and names come from the desktop), so each row is freed once it is
// serialised and a client that stops reading holds one piece, never the page
// written out again. Each piece goes out under the layer's write deadline.
asio::awaitable<void> WritePage(RequestContext& ctx, database::CataloguePage& page, std::int64_t number) {
    ctx.SetStreamHead(200, {{"Content-Type", "application/json; charset=utf-8"}}, std::nullopt);
    std::string out = "{\"items\":[";
    bool first = true;
    for (models::Resource& r : page.items) {
        if (!first) out += ',';
        first = false;
        out += json::dump(models::ResourceToJson(r));
        r = models::Resource{};
        if (out.size() >= kWriteBytes) {
            if (!co_await ctx.StreamWrite(out)) co_return;
            out.clear();
        }
    }
    out += "],\"page\":" + std::to_string(number) + ",\"total\":" + std::to_string(page.total) + "}";
    if (co_await ctx.StreamWrite(out)) co_await ctx.StreamFinish();
}

}  // namespace

asio::awaitable<void> ListResources(RequestContext& ctx) {
    const database::CatalogueQuery query = ReadListQuery(ctx);
    Relay& relay = ctx.relay();
    // One query for the whole page (at most 500 rows).
    auto page = co_await relay.Try([&] { return relay.db().catalogue().List(ctx.user_id, query); });
    if (!page) {
        co_await ctx.ReplyError(500, "查询资源失败: " + page.error);
        co_return;
    }
    co_await WritePage(ctx, *page, query.page);
}

asio::awaitable<void> GetResource(RequestContext& ctx) {
    std::optional<models::Resource> found = co_await LoadOwnResource(ctx, ctx.param("id"));
    if (!found) {
        co_await ctx.ReplyError(404, "未找到该资源");
        co_return;
    }
    co_await ctx.ReplyJson(200, models::ResourceToJson(*found));
}

asio::awaitable<void> ListFolders(RequestContext& ctx) {
    std::string type = ctx.query("type");
    if (type == "all") type.clear();
    Relay& relay = ctx.relay();
    auto groups = co_await relay.Try([&] { return relay.db().catalogue().Folders(ctx.user_id, type); });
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
