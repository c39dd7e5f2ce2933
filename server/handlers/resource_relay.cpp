// Relayed stream, download and lyric requests: a phone's request becomes
// tunnel messages to the desktop that holds the file, and the desktop's
// answers become the HTTP reply.
#include "database/catalogue_store.h"
#include "database/db.h"
#include "handlers/relay_common.h"
#include "handlers/relay_parts.h"
#include "http/blocking.h"

#include <spdlog/spdlog.h>

namespace larkhome::server::handlers {

asio::awaitable<std::optional<models::Resource>> LoadOwnResource(std::uint64_t user_id, std::string id) {
    auto found = co_await http::TryBlocking([&] { return database::DB().catalogue().FindOwn(user_id, id); });
    if (!found) {
        // The driver's own text only: the statement and its values never reach the log.
        spdlog::warn("⚠️ 查询资源失败: {}", found.error);
        co_return std::nullopt;
    }
    co_return std::move(*found);
}

namespace {

// Ends a reply that stopped before its end: a chunked body is not terminated
// and the connection closes, so the phone sees a short body, never a complete-looking one.
asio::awaitable<void> EndShort(RequestContext& ctx) {
    if (!ctx.replied()) {
        const bool sent = co_await ctx.StreamWrite({});  // the head still goes out
        (void)sent;
    }
    ctx.set_broken();
    co_await ctx.StreamFinish();
}

}  // namespace

asio::awaitable<void> StreamResource(RequestContext& ctx) {
    auto row = co_await LoadOwnResource(ctx.user_id, ctx.param("id"));
    if (!row) {
        co_await ctx.ReplyError(404, "未找到资源");
        co_return;
    }
    auto lookup = tunnel::GlobalBroker().GetSession(ctx.user_id, row->DeviceID);
    if (!lookup.session) {
        co_await ctx.ReplyError(503, lookup.error);
        co_return;
    }

    const std::int64_t size = row->Size;
    const ByteRange range = ParseByteRange(ctx.header("Range"), size);
    if (Unsatisfiable(range, size)) {
        http::Headers extra;
        extra.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        json::Json error = json::Json::object();
        error["error"] = "请求的范围无效";
        co_await ctx.ReplyJson(416, error, std::move(extra));
        co_return;
    }
    http::Headers headers;
    headers.emplace_back("Accept-Ranges", "bytes");
    headers.emplace_back("Content-Type", row->MimeType.empty() ? "application/octet-stream" : row->MimeType);
    headers.emplace_back("Content-Disposition", ContentDisposition("inline", row->Name));
    int status = 200;
    std::optional<std::uint64_t> length;
    if (range.partial) {
        status = 206;
        headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.last) + "/" + std::to_string(size));
        length = static_cast<std::uint64_t>(range.last - range.first + 1);
    } else if (size > 0) {
        length = static_cast<std::uint64_t>(size);
    }

    if (ctx.method() == "HEAD") {
        ctx.SetStreamHead(status, std::move(headers), length);
        co_await ctx.StreamFinish();
        co_return;
    }

    RelayExchange exchange(lookup.session);
    TunnelMessage request = exchange.Message(tunnel_type::kStreamRequest);
    request.resource_id = row->ID;
    request.path = row->Path;
    request.range_start = range.first;
    request.range_end = range.last;
    const std::string send_error = co_await exchange.session().Send(std::move(request));
    if (!send_error.empty()) {
        co_await ctx.ReplyError(502, "向 PC 端发送流请求失败: " + send_error);
        co_return;
    }
    ctx.SetStreamHead(status, std::move(headers), length);

    // The phone going away wakes the wait below at once.
    std::weak_ptr<tunnel::ReplyQueue> weak = exchange.shared_replies();
    ctx.WatchClientGone([weak] {
        if (auto q = weak.lock()) q->queue->close();
    });

    auto abort_desktop = [&]() -> asio::awaitable<void> {
        (void)co_await exchange.session().Send(exchange.Message(tunnel_type::kStreamAbort));
    };

    std::uint64_t written = 0;
    for (;;) {
        auto message = co_await exchange.replies().queue->pop(tunnel::Timings().stream_idle);
        if (!message) {
            if (exchange.replies().overflowed) {
                // A chunk was dropped: the rest can never be right.
                co_await abort_desktop();
                co_await EndShort(ctx);
            } else if (ctx.ClientGone()) {
                co_await abort_desktop();
                co_await EndShort(ctx);
            } else {
                // Silence: the reply ends short; the desktop is not told.
                co_await EndShort(ctx);
            }
            co_return;
        }
        const std::string& type = message->type;
        if (type == tunnel_type::kStreamError) {
            co_await EndShort(ctx);
            co_return;
        }
        if (type == tunnel_type::kStreamEnd) {
            if (!length) {
                co_await ctx.StreamFinish();
            } else {
                co_await ctx.StreamFinish();  // a short body closes the connection
            }
            co_return;
        }
        if (type != tunnel_type::kStreamData || !message->data || message->data->empty()) continue;
        std::string_view bytes = *message->data;
        bool over = false;
        if (length && written + bytes.size() > *length) {
            bytes = bytes.substr(0, static_cast<std::size_t>(*length - written));
            over = true;
        }
        bool delivered = true;
        if (!bytes.empty()) delivered = co_await ctx.StreamWrite(bytes);
        if (!delivered) {
            co_await abort_desktop();
            co_await EndShort(ctx);
            co_return;
        }
        written += bytes.size();
        if (over) {
            // The desktop sent more than was announced: the reply is complete, stop its read.
            co_await abort_desktop();
            co_await ctx.StreamFinish();
            co_return;
        }
    }
}

asio::awaitable<void> DownloadResource(RequestContext& ctx) { co_await StreamResource(ctx); }

asio::awaitable<void> GetLyric(RequestContext& ctx) {
    auto row = co_await LoadOwnResource(ctx.user_id, ctx.param("id"));
    if (!row) {
        co_await ctx.ReplyError(404, "未找到指定资源");
        co_return;
    }
    auto lookup = tunnel::GlobalBroker().GetSession(ctx.user_id, row->DeviceID);
    if (!lookup.session) {
        co_await ctx.ReplyError(503, lookup.error);
        co_return;
    }
    std::string lyric;
    {
        RelayExchange exchange(lookup.session);
        TunnelMessage request = exchange.Message(tunnel_type::kLyricRequest);
        request.resource_id = row->ID;
        request.path = row->Path;
        const std::string send_error = co_await exchange.session().Send(std::move(request));
        if (!send_error.empty()) {
            co_await ctx.ReplyError(502, "向 PC 发起歌词请求失败");
            co_return;
        }
        auto answer = co_await exchange.replies().queue->pop(tunnel::Timings().lyric_wait);
        if (answer && answer->type == tunnel_type::kLyricResponse && answer->payload &&
            answer->payload->is_object()) {
            auto it = answer->payload->find("lyric");
            if (it != answer->payload->end() && it->is_string()) lyric = it->get<std::string>();
        }
    }
    json::Json reply = json::Json::object();
    reply["lyric"] = lyric;
    reply["name"] = row->Name;
    reply["resource_id"] = row->ID;
    co_await ctx.ReplyJson(200, reply);
}

}  // namespace larkhome::server::handlers
