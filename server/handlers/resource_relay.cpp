// Placeholder until relayed stream, download and lyric requests land.
#include "handlers/handlers.h"

namespace larkhome::server::handlers {

asio::awaitable<void> GetLyric(RequestContext& ctx) { co_await ctx.ReplyError(501, "歌词中转尚未实现"); }

asio::awaitable<void> StreamResource(RequestContext& ctx) { co_await ctx.ReplyError(501, "文件流中转尚未实现"); }

asio::awaitable<void> DownloadResource(RequestContext& ctx) { co_await ctx.ReplyError(501, "文件下载中转尚未实现"); }

}  // namespace larkhome::server::handlers
