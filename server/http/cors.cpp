/*
 * Decides from the method, Origin and Host alone which cross-origin headers a request gets; it
 * sends nothing itself, so the caller must act on the returned kind.
 */
#include "http/cors.h"

namespace larkhome::server::http {

CorsDecision DecideCors(std::string_view method, const std::optional<std::string>& origin,
                        std::string_view host) {
    CorsDecision decision;
    if (!origin) return decision;
    const std::string& o = *origin;
    if (o == "http://" + std::string(host) || o == "https://" + std::string(host)) return decision;

    decision.headers.emplace_back("Access-Control-Allow-Origin", "*");
    decision.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    // An OPTIONS request from another origin counts as a preflight even without
    // Access-Control-Request-Method.
    if (method == "OPTIONS") {
        decision.kind = CorsDecision::Kind::kPreflight;
        decision.headers.emplace_back("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
        decision.headers.emplace_back("Access-Control-Allow-Headers",
                                      "Origin,Content-Type,Accept,Authorization,Range");
        decision.headers.emplace_back("Access-Control-Max-Age", "43200");
    } else {
        decision.kind = CorsDecision::Kind::kActual;
        decision.headers.emplace_back("Access-Control-Expose-Headers",
                                      "Content-Length,Content-Range,Accept-Ranges,Content-Disposition");
    }
    return decision;
}

}  // namespace larkhome::server::http
