/*
 * Builds the table that maps each method and path to its handler, together with the options a
 * route needs. Three routes go straight onto the router; the others pass through a group that puts
 * the token check in front of them. Which of the two a route is added to therefore decides whether
 * it needs a token.
 */
#include "routes.h"

#include "handlers/handlers.h"
#include "http/context.h"
#include "middleware/auth.h"

namespace larkhome::server {
namespace {

// Answers from constants without touching the database, so a 200 says only that the process is
// serving requests.
asio::awaitable<void> Health(http::RequestContext& ctx) {
    json::Json reply = json::Json::object();
    reply["status"] = "ok";
    reply["service"] = "Larkhome Server";
    reply["version"] = "1.0.0";
    co_await ctx.ReplyJson(200, reply);
}

// Sign-in forms: a name, a password and a nickname fit many times over.
constexpr http::RouteOptions kAccountForm{.body_limit = 8 * 1024};

}  // namespace

http::Router BuildRouter() {
    using namespace handlers;
    http::Router router;
    router.Add("GET", "/api/health", Health);
    router.Add("POST", "/api/v1/auth/register", Register, {}, kAccountForm);
    router.Add("POST", "/api/v1/auth/login", Login, {}, kAccountForm);

    // Register and login stay outside this group because a caller has no token before them.
    http::RouteGroup guarded(router, {middleware::AuthMiddleware()});
    guarded.Add("GET", "/api/v1/auth/me", GetProfile);
    guarded.Add("DELETE", "/api/v1/auth/account", DeleteAccount, kAccountForm);
    guarded.Add("GET", "/api/v1/resources", ListResources);
    guarded.Add("GET", "/api/v1/folders", ListFolders);
    guarded.Add("GET", "/api/v1/resources/:id", GetResource);
    guarded.Add("GET", "/api/v1/resources/:id/lyric", GetLyric);
    guarded.Add("GET", "/api/v1/resources/:id/stream", StreamResource);
    guarded.Add("HEAD", "/api/v1/resources/:id/stream", StreamResource);
    guarded.Add("GET", "/api/v1/resources/:id/download", DownloadResource);
    guarded.Add("POST", "/api/v1/resources/upload", UploadResource, {.streaming_body = true});
    guarded.Add("GET", "/api/v1/devices", ListDevices);
    guarded.Add("DELETE", "/api/v1/devices/:id", DeleteDevice);
    guarded.Add("GET", "/api/v1/tunnel/ws", TunnelWS);
    return router;
}

}  // namespace larkhome::server
