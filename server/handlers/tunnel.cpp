// Placeholder until the tunnel broker lands.
#include "handlers/handlers.h"

namespace larkhome::server::handlers {

asio::awaitable<void> TunnelWS(RequestContext& ctx) { co_await ctx.ReplyError(501, "隧道服务尚未实现"); }

}  // namespace larkhome::server::handlers
