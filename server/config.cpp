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

namespace {

// A whole non-negative number from the environment; nullopt when unset or unreadable.
std::optional<std::uint64_t> EnvNumber(const char* name) {
    const std::string text(utf8::trim(Env(name)));
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

void MillisFromEnv(const char* name, std::chrono::milliseconds& out) {
    if (auto v = EnvNumber(name); v && *v > 0 && *v <= 24ull * 3600 * 1000)
        out = std::chrono::milliseconds(static_cast<long long>(*v));
}

}  // namespace

RelayLimits RelayLimitsFromEnvironment() {
    RelayLimits limits;
    MillisFromEnv("READ_TIMEOUT_MS", limits.read_timeout);
    MillisFromEnv("WRITE_TIMEOUT_MS", limits.write_timeout);
    MillisFromEnv("SHUTDOWN_GRACE_MS", limits.shutdown_grace);
    if (auto v = EnvNumber("MAX_CONNECTIONS_PER_ADDRESS"); v && *v <= 1'000'000)
        limits.max_connections_per_address = static_cast<std::size_t>(*v);
    return limits;
}

std::string PublicBaseURL() {
    std::string url(utf8::trim(Env("PUBLIC_BASE_URL")));
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.empty()) return LARKHOME_PUBLIC_BASE_URL;
    return url;
}

}  // namespace larkhome::server
