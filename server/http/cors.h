#pragma once
// Cross-origin decisions, kept free of any socket so they are tested directly.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkhome::server::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct CorsDecision {
    enum class Kind {
        kNone,       // no Origin, or the origin is this server: no cross-origin headers
        kActual,     // a cross-origin request: add `headers` to whatever answer it gets
        kPreflight,  // OPTIONS with an Origin: answer 204 with `headers` at once
    };
    Kind kind = Kind::kNone;
    Headers headers;
};

// origin: the Origin header, nullopt when absent. host: the Host header.
CorsDecision DecideCors(std::string_view method, const std::optional<std::string>& origin,
                        std::string_view host);

}  // namespace larkhome::server::http
