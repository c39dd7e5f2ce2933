#pragma once
// Request handlers of the relay's HTTP interface (routes in routes.cpp).
#include "http/context.h"
#include "models/models.h"

namespace larkhome::server::handlers {

using http::RequestContext;

// Accounts (handlers/auth.cpp)
asio::awaitable<void> Register(RequestContext& ctx);
asio::awaitable<void> Login(RequestContext& ctx);
asio::awaitable<void> GetProfile(RequestContext& ctx);
asio::awaitable<void> DeleteAccount(RequestContext& ctx);
// The account reply object; `relay_url` is the relay's public base address.
json::Json UserReply(const models::User& user, const std::string& relay_url);

// Catalogue (handlers/resource.cpp)
asio::awaitable<void> ListResources(RequestContext& ctx);
asio::awaitable<void> GetResource(RequestContext& ctx);
asio::awaitable<void> ListFolders(RequestContext& ctx);

// Devices (handlers/device.cpp)
asio::awaitable<void> ListDevices(RequestContext& ctx);
asio::awaitable<void> DeleteDevice(RequestContext& ctx);

// Tunnel entry (handlers/tunnel.cpp)
asio::awaitable<void> TunnelWS(RequestContext& ctx);

// Relayed file requests (handlers/resource_relay.cpp, handlers/upload.cpp)
asio::awaitable<void> GetLyric(RequestContext& ctx);
asio::awaitable<void> StreamResource(RequestContext& ctx);  // GET and HEAD
asio::awaitable<void> DownloadResource(RequestContext& ctx);
asio::awaitable<void> UploadResource(RequestContext& ctx);  // a streaming-body route

}  // namespace larkhome::server::handlers
