#pragma once
// Method + path routing. Patterns are absolute paths whose segments are either
// literal or ":name" (exactly one path segment). Routes are tried in the order
// they were added; the first whose method and pattern match wins.
#include "larkhome/common/asio.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::server::http {

class RequestContext;

using Handler = std::function<asio::awaitable<void>(RequestContext&)>;
// A request step in front of a handler. co_return true to go on; false means the
// step has answered the request itself and the handler must not run.
using Middleware = std::function<asio::awaitable<bool>(RequestContext&)>;

struct RouteOptions {
    // The layer reads (and limits) the body of ordinary routes before the
    // handler runs. A streaming-body route gets the request with its body still
    // unread and reads it itself (RequestContext::ReadBodySome).
    bool streaming_body = false;
    // Largest ordinary body this route reads; 0 = ServerOptions::body_limit.
    std::size_t body_limit = 0;
};

struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    std::vector<Middleware> middleware;
    Handler handler;
    RouteOptions options;
};

struct RouteMatch {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;  // percent-decoded
};

class Router {
public:
    void Add(std::string method, std::string pattern, Handler handler,
             std::vector<Middleware> middleware = {}, RouteOptions options = {});
    // path is the request path without the query string, still percent-encoded.
    [[nodiscard]] std::optional<RouteMatch> Match(std::string_view method, std::string_view path) const;
    [[nodiscard]] const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

// A group of routes sharing middleware (e.g. the token guard).
class RouteGroup {
public:
    RouteGroup(Router& router, std::vector<Middleware> middleware)
        : router_(router), middleware_(std::move(middleware)) {}
    void Add(std::string method, std::string pattern, Handler handler, RouteOptions options = {}) {
        router_.Add(std::move(method), std::move(pattern), std::move(handler), middleware_, options);
    }

private:
    Router& router_;
    std::vector<Middleware> middleware_;
};

// Decodes %XX escapes; returns nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace larkhome::server::http
