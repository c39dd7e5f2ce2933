// Placeholder until relayed uploads land.
#include "handlers/handlers.h"

namespace larkhome::server::handlers {

asio::awaitable<void> UploadResource(RequestContext& ctx) { co_await ctx.ReplyError(501, "文件中转上传尚未实现"); }

}  // namespace larkhome::server::handlers
