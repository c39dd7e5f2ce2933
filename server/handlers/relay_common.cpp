// Shared steps of the relayed file requests: finding what a request goes to.
#include "handlers/relay_common.h"

#include "database/catalogue_store.h"
#include "database/db.h"
#include "http/log_text.h"
#include "relay.h"

#include <spdlog/spdlog.h>

namespace larkhome::server::handlers {

// The id is taken by value so that it lives in the coroutine frame while the lambda, which
// captures it by reference, is in use across the wait.
asio::awaitable<std::optional<models::Resource>> LoadOwnResource(RequestContext& ctx, std::string id) {
    Relay& relay = ctx.relay();
    const std::uint64_t user_id = ctx.user_id;
    auto found = co_await relay.Try([&] { return relay.db().catalogue().FindOwn(user_id, id); });
    if (!found) {
        // The driver's own text only: the statement and its values never reach the log.
        spdlog::warn("⚠️ 查询资源失败: {}", http::LogText(found.error));
        // To the caller a failed query looks the same as a missing row, so ReachResource answers
        // 404 for both.
        co_return std::nullopt;
    }
    co_return std::move(*found);
}

asio::awaitable<std::shared_ptr<tunnel::ClientSession>> ReachDesktop(RequestContext& ctx,
                                                                     const std::string& device_id,
                                                                     std::string_view offline_text) {
    auto lookup = ctx.relay().broker().GetSession(ctx.user_id, device_id);
    if (!lookup.session) {
        // The view may point into lookup.error, which stays alive in this frame until the reply is
        // done.
        co_await ctx.ReplyError(503, offline_text.empty() ? std::string_view(lookup.error) : offline_text);
    }
    co_return std::move(lookup.session);
}

// Looks up the row first because its DeviceID picks the tunnel. Both failure paths have already
// replied when they return nullopt, so a caller must just stop.
asio::awaitable<std::optional<RelayTarget>> ReachResource(RequestContext& ctx,
                                                          std::string_view missing_text) {
    auto row = co_await LoadOwnResource(ctx, ctx.param("id"));
    if (!row) {
        co_await ctx.ReplyError(404, missing_text);
        co_return std::nullopt;
    }
    auto session = co_await ReachDesktop(ctx, row->DeviceID);
    if (!session) co_return std::nullopt;
    // The row is moved only now, since ReachDesktop held a reference to its DeviceID.
    co_return RelayTarget{std::move(*row), std::move(session)};
}

}  // namespace larkhome::server::handlers
