#include <spdlog/spdlog.h>

#include "database/db.h"
#include "handlers/catalogue_query.h"
#include "handlers/handlers.h"
#include "handlers/relay_common.h"
#include "http/blocking.h"
#include "http/log_text.h"

namespace larkhome::server::handlers {
namespace {

std::string ErrorText(const std::exception& e) { return database::ErrorText(e); }

// Rows per slice of a catalogue page: rows may be large (paths and names come
// from the desktop), so a page never sits in memory whole.
constexpr std::int64_t kSliceRows = 10;
// Serialised rows are written once this much has gathered.
constexpr std::size_t kWriteBytes = 64 * 1024;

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
    // One slice of the page: `limit` rows from `offset` (on the blocking pool).
    auto fetch = [&](std::int64_t offset, std::int64_t limit) {
        return http::RunBlocking([&binds, &where, &order, offset, limit] {
            std::vector<models::Resource> items;
            database::WithSession([&](soci::session& sql) {
                std::vector<Bind> page_binds = binds;
                page_binds.push_back(Bind::Number("lim", limit));
                page_binds.push_back(Bind::Number("off", offset));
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
            return items;
        });
    };
    std::string failure;
    std::vector<models::Resource> slice;
    const std::int64_t offset = (page - 1) * page_size;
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
            });
        });
        slice = co_await fetch(offset, std::min(page_size, kSliceRows));
    } catch (const std::exception& e) {
        failure = ErrorText(e);
    }
    if (!failure.empty()) {
        co_await ctx.ReplyError(500, "查询资源失败: " + failure);
        co_return;
    }
    // The page goes out slice by slice, each written before the next is read:
    // a client that stops reading holds one slice, never the whole page.
    ctx.SetStreamHead(200, {{"Content-Type", "application/json; charset=utf-8"}}, std::nullopt);
    std::string out = "{\"items\":[";
    bool first = true;
    std::int64_t sent = 0;
    for (;;) {
        for (auto& r : slice) {
            if (!first) out += ',';
            first = false;
            out += json::dump(models::ResourceToJson(r));
            r = models::Resource{};
            if (out.size() >= kWriteBytes) {
                if (!co_await ctx.StreamWrite(out)) co_return;
                out.clear();
            }
        }
        const auto got = static_cast<std::int64_t>(slice.size());
        sent += got;
        slice.clear();
        const std::int64_t want = std::min(page_size - sent, kSliceRows);
        if (want <= 0 || got < kSliceRows) break;
        try {
            slice = co_await fetch(offset + sent, want);
        } catch (const std::exception& e) {
            failure = ErrorText(e);
        }
        if (!failure.empty()) {
            // Half a page is out: the reply is cut, never completed with a wrong end.
            spdlog::warn("⚠️ 查询资源失败: {}", http::LogText(failure));
            ctx.set_broken();
            co_return;
        }
    }
    out += "],\"page\":" + std::to_string(page) + ",\"total\":" + std::to_string(total) + "}";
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
