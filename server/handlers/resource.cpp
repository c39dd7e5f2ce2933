#include <spdlog/spdlog.h>

#include "database/catalogue_store.h"
#include "database/db.h"
#include "handlers/catalogue_query.h"
#include "handlers/handlers.h"
#include "handlers/relay_common.h"
#include "http/blocking.h"
#include "http/log_text.h"

namespace larkhome::server::handlers {
namespace {

// Serialised rows are written once this much has gathered.
constexpr std::size_t kWriteBytes = 64 * 1024;

// Rows per slice of a page: the largest divisor of the page size up to 10.
std::int64_t SliceRows(std::int64_t page_size) {
    for (std::int64_t n = std::min<std::int64_t>(10, page_size); n > 1; --n)
        if (page_size % n == 0) return n;
    return 1;
}

}  // namespace

asio::awaitable<void> ListResources(RequestContext& ctx) {
    database::CatalogueQuery query;
    if (std::string type = ctx.query("type"); type != "all") query.type = std::move(type);
    query.folder = ctx.query("folder");
    if (const std::string keyword = ctx.query("keyword"); !keyword.empty()) query.keyword = LowerUnicode(keyword);
    query.device_id = ctx.query("device_id");
    query.page = ParsePage(ctx.query("page"));
    query.page_size = ParsePageSize(ctx.query("page_size"));
    query.order_by = SortClause(ctx.query("sort"));

    // The page goes out in slices, each written before the next is read: rows
    // may be large (paths and names come from the desktop), and a client that
    // stops reading must hold one slice, never the whole page. A slice is a
    // page of its own whose size divides the page size, so the slices tile it.
    const std::int64_t page_size = query.page_size;
    const std::int64_t slice_size = SliceRows(page_size);
    database::CatalogueQuery slice_query = query;
    slice_query.page_size = slice_size;
    slice_query.page = (query.page - 1) * (page_size / slice_size) + 1;
    auto slice = co_await http::TryBlocking([&] { return database::DB().catalogue().List(ctx.user_id, slice_query); });
    if (!slice) {
        co_await ctx.ReplyError(500, "查询资源失败: " + slice.error);
        co_return;
    }
    const long long total = slice->total;
    ctx.SetStreamHead(200, {{"Content-Type", "application/json; charset=utf-8"}}, std::nullopt);
    std::string out = "{\"items\":[";
    bool first = true;
    for (std::int64_t sent = 0;;) {
        for (auto& r : slice->items) {
            if (!first) out += ',';
            first = false;
            out += json::dump(models::ResourceToJson(r));
            r = models::Resource{};
            if (out.size() >= kWriteBytes) {
                if (!co_await ctx.StreamWrite(out)) co_return;
                out.clear();
            }
        }
        const auto got = static_cast<std::int64_t>(slice->items.size());
        sent += got;
        if (got < slice_size || sent >= page_size) break;
        ++slice_query.page;
        slice = co_await http::TryBlocking([&] { return database::DB().catalogue().List(ctx.user_id, slice_query); });
        if (!slice) {
            // Half a page is out: the reply is cut, never completed with a wrong end.
            spdlog::warn("⚠️ 查询资源失败: {}", http::LogText(slice.error));
            ctx.set_broken();
            co_return;
        }
    }
    out += "],\"page\":" + std::to_string(query.page) + ",\"total\":" + std::to_string(total) + "}";
    if (co_await ctx.StreamWrite(out)) co_await ctx.StreamFinish();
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
