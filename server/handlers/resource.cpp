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

// Whole rows a page reads at once; the rest are read a few at a time by id
// as the client takes the page, so a client that stops reading holds about
// this much and one piece, never the whole page (rows may be large: paths and
// names come from the desktop). A page of ordinary rows stays far below it.
constexpr std::size_t kPageRowBytes = 1024 * 1024;
constexpr std::size_t kRowsPerRead = 10;

database::CatalogueQuery ReadListQuery(const RequestContext& ctx) {
    database::CatalogueQuery query;
    if (std::string type = ctx.query("type"); type != "all") query.type = std::move(type);
    query.folder = ctx.query("folder");
    if (const std::string keyword = ctx.query("keyword"); !keyword.empty())
        query.keyword = LowerUnicode(keyword);
    query.device_id = ctx.query("device_id");
    query.page = ParsePage(ctx.query("page"));
    query.page_size = ParsePageSize(ctx.query("page_size"));
    query.order_by = SortClause(ctx.query("sort"));
    query.row_bytes = kPageRowBytes;
    return query;
}

// Serialises `rows` into `out`, freeing each row, and writes whenever
// kWriteBytes have gathered; false when the client is gone.
asio::awaitable<bool> WriteRows(RequestContext& ctx, std::vector<models::Resource>& rows, std::string& out,
                                bool& first) {
    for (models::Resource& r : rows) {
        if (!first) out += ',';
        first = false;
        out += json::dump(models::ResourceToJson(r));
        r = models::Resource{};
        if (out.size() >= kWriteBytes) {
            if (!co_await ctx.StreamWrite(out)) co_return false;
            out.clear();
        }
    }
    co_return true;
}

// Writes {"items":[...],"page":n,"total":t}, byte for byte what dumping that
// object whole would give, in pieces of about kWriteBytes, each under the
// layer's write deadline. The page's membership and order come from its one
// query; a row deleted before its turn is left out.
asio::awaitable<void> WritePage(RequestContext& ctx, database::CataloguePage& page, std::int64_t number) {
    ctx.SetStreamHead(200, {{"Content-Type", "application/json; charset=utf-8"}}, std::nullopt);
    std::string out = "{\"items\":[";
    bool first = true;
    if (!co_await WriteRows(ctx, page.items, out, first)) co_return;
    Relay& relay = ctx.relay();
    for (std::size_t at = 0; at < page.rest_ids.size(); at += kRowsPerRead) {
        const std::vector<std::string> ids(
            page.rest_ids.begin() + static_cast<std::ptrdiff_t>(at),
            page.rest_ids.begin() +
                static_cast<std::ptrdiff_t>(std::min(at + kRowsPerRead, page.rest_ids.size())));
        auto rows = co_await relay.Try([&] { return relay.db().catalogue().FindOwnRows(ctx.user_id, ids); });
        if (!rows) {
            // Half a document is out already: the connection closes.
            ctx.set_broken();
            co_await ctx.StreamFinish();
            co_return;
        }
        if (!co_await WriteRows(ctx, *rows, out, first)) co_return;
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
