// Relayed stream, download and lyric requests: a phone's request becomes
// tunnel messages to the desktop that holds the file, and the desktop's
// answers become the HTTP reply.
#include "handlers/relay_common.h"
#include "handlers/relay_parts.h"
#include "handlers/relayed_stream.h"
#include "relay.h"

namespace larkhome::server::handlers {

namespace {

// Status, headers and length of the reply for a satisfiable range of the row's file.
StreamHead MakeStreamHead(const models::Resource& row, const ByteRange& range, std::int64_t size) {
    // The caller has already turned away unsatisfiable ranges, so first and last can be used here
    // unchecked.
    StreamHead head;
    head.headers.emplace_back("Accept-Ranges", "bytes");
    head.headers.emplace_back("Content-Type",
                              row.MimeType.empty() ? "application/octet-stream" : row.MimeType);
    head.headers.emplace_back("Content-Disposition", ContentDisposition("inline", row.Name));
    if (range.partial) {
        head.status = 206;
        head.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                       std::to_string(range.last) + "/" +
                                                       std::to_string(size));
        // Both ends are inclusive: first 0 and last 499 of a 1000-byte file give "bytes
        // 0-499/1000" and a length of 500.
        head.length = static_cast<std::uint64_t>(range.last - range.first + 1);
    } else if (size > 0) {
        // With size 0 the length is left as StreamHead starts it; no explicit 0 is set.
        head.length = static_cast<std::uint64_t>(size);
    }
    return head;
}

asio::awaitable<void> ReplyUnsatisfiable(RequestContext& ctx, std::int64_t size) {
    http::Headers extra;
    extra.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    json::Json error = json::Json::object();
    error["error"] = "请求的范围无效";
    co_await ctx.ReplyJson(416, error, std::move(extra));
}

}  // namespace

asio::awaitable<void> StreamResource(RequestContext& ctx) {
    auto target = co_await ReachResource(ctx, "未找到资源");
    if (!target) co_return;
    const models::Resource& row = target->row;
    // A negative size becomes 0, which keeps it out of the range arithmetic and the unsigned
    // casts.
    const std::int64_t size = std::max<std::int64_t>(row.Size, 0);  // as the desktop reported it
    const ByteRange range = ParseByteRange(ctx.header("Range"), size);
    // Checked before any stream is set up, so a bad range costs the desktop no file request.
    if (Unsatisfiable(range, size)) {
        co_await ReplyUnsatisfiable(ctx, size);
        co_return;
    }
    StreamHead head = MakeStreamHead(row, range, size);
    // HEAD gets the same status and headers as GET would start with, built from the row alone, and
    // no RelayedStream is created.
    if (ctx.method() == "HEAD") {
        ctx.SetStreamHead(head.status, std::move(head.headers), head.length);
        co_await ctx.StreamFinish();
        co_return;
    }
    // Only the session is moved out of `target`; `row` still refers into it, so `target` has to
    // live until Run finishes.
    RelayedStream stream(ctx, std::move(target->session), ctx.relay().timings().stream_idle);
    co_await stream.Run(row, range, std::move(head));
}

asio::awaitable<void> DownloadResource(RequestContext& ctx) { co_await StreamResource(ctx); }

namespace {

// The lyric text of the desktop's answer; "" when it has none or sent none in time.
asio::awaitable<std::string> AskLyric(RelayExchange& exchange, const models::Resource& row,
                                      std::chrono::milliseconds wait, std::string& send_error) {
    TunnelMessage request = exchange.Message(tunnel_type::kLyricRequest);
    request.resource_id = row.ID;
    request.path = row.Path;
    // Lets the caller tell a failed send from a missing lyric, since both return "".
    send_error = co_await exchange.session().Send(std::move(request));
    if (!send_error.empty()) co_return std::string();
    // Takes one message at most. A timeout, another message type or a payload without a string
    // "lyric" all end in the empty text below.
    auto reply = co_await exchange.replies().queue->pop(wait);
    const TunnelMessage* answer = reply ? &reply->message : nullptr;
    if (answer && answer->type == tunnel_type::kLyricResponse && answer->payload &&
        answer->payload->is_object()) {
        auto it = answer->payload->find("lyric");
        if (it != answer->payload->end() && it->is_string()) co_return it->get<std::string>();
    }
    co_return std::string();
}

}  // namespace

asio::awaitable<void> GetLyric(RequestContext& ctx) {
    auto target = co_await ReachResource(ctx, "未找到指定资源");
    if (!target) co_return;
    const models::Resource& row = target->row;
    std::string lyric;
    std::string send_error;
    {
        // The exchange lives only in this block, so it is gone before the reply is written to the
        // phone.
        RelayExchange exchange(std::move(target->session));
        lyric = co_await AskLyric(exchange, row, ctx.relay().timings().lyric_wait, send_error);
    }
    // Only a failed send is an error to the phone; a desktop that stays silent gives 200 with an
    // empty lyric.
    if (!send_error.empty()) {
        co_await ctx.ReplyError(502, "向 PC 发起歌词请求失败");
        co_return;
    }
    json::Json reply = json::Json::object();
    reply["lyric"] = lyric;
    reply["name"] = row.Name;
    reply["resource_id"] = row.ID;
    co_await ctx.ReplyJson(200, reply);
}

}  // namespace larkhome::server::handlers
