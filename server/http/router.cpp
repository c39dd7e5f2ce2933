/*
 * Keeps routes in the order they were added and finds the first whose method and path segments fit
 * a request. Add splits the pattern once; Match splits the request path the same way and decodes
 * each segment only after the split. An encoded slash therefore stays inside its segment:
 * "/f/a%2Fb" has two segments, and a parameter in second place receives "a/b".
 */
#include "http/router.h"

#include "larkhome/common/text.h"

namespace larkhome::server::http {
namespace {

// Empty pieces are kept: "/" gives one empty segment and "/a/" gives "a" and "", so a trailing
// slash matters. No segments at all means the path did not start with "/".
std::vector<std::string> SplitPath(std::string_view path) {
    std::vector<std::string> out;
    if (path.empty() || path.front() != '/') return out;
    std::size_t pos = 1;
    while (true) {
        std::size_t next = path.find('/', pos);
        if (next == std::string_view::npos) {
            out.emplace_back(path.substr(pos));
            break;
        }
        out.emplace_back(path.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}

int HexValue(char c) { return text::hex_value(c); }

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be there: in "a%41" the "%" is at 1 and 3 < 4 passes, giving 4 * 16 + 1
        // = 65, "A"; "a%4" is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = HexValue(text[i + 1]);
        int lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

void Router::Add(std::string method, std::string pattern, Handler handler, std::vector<Middleware> middleware,
                 RouteOptions options) {
    Route route;
    route.method = std::move(method);
    // Must come before the next line, which moves the pattern away.
    route.segments = SplitPath(pattern);
    route.pattern = std::move(pattern);
    route.handler = std::move(handler);
    route.middleware = std::move(middleware);
    route.options = options;
    routes_.push_back(std::move(route));
}

std::optional<RouteMatch> Router::Match(std::string_view method, std::string_view path) const {
    const auto segments = SplitPath(path);
    if (segments.empty()) return std::nullopt;
    for (const auto& route : routes_) {
        if (route.method != method || route.segments.size() != segments.size()) continue;
        RouteMatch match;
        bool ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i) {
            const std::string& want = route.segments[i];
            if (!want.empty() && want.front() == ':') {
                auto decoded = PercentDecode(segments[i]);
                // A parameter never takes an empty segment, and a bad escape fails the match
                // instead of passing through raw.
                if (segments[i].empty() || !decoded) {
                    ok = false;
                } else {
                    match.params[want.substr(1)] = std::move(*decoded);
                }
            } else {
                auto decoded = PercentDecode(segments[i]);
                ok = decoded && *decoded == want;
            }
        }
        if (ok) {
            // Points at the router's own entry, so the match must not outlive it.
            match.route = &route;
            return match;
        }
    }
    return std::nullopt;
}

}  // namespace larkhome::server::http
