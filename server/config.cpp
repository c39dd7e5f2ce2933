#include "config.h"

#include "larkhome/common/utf8.h"

#include <charconv>
#include <cstdlib>

#ifndef LARKHOME_PUBLIC_BASE_URL
#define LARKHOME_PUBLIC_BASE_URL "http://127.0.0.1:8099"
#endif

namespace larkhome::server {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string ListenAddressFromPort(std::string_view port) {
    std::string p(port);
    if (p.empty()) p = "8099";
    if (p.front() != ':') p = ":" + p;
    return p;
}

std::optional<HostPort> ParseListenAddress(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    HostPort out;
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    out.host = std::string(host);
    if (port.empty()) return out;  // ":" alone: any free port, as the OS picks
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
    return out;
}

std::string PublicBaseURL() {
    std::string url(utf8::trim(Env("PUBLIC_BASE_URL")));
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.empty()) return LARKHOME_PUBLIC_BASE_URL;
    return url;
}

}  // namespace larkhome::server
