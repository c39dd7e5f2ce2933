/*
 * Turns textual settings into the relay's configuration record. Values are asked for by name
 * through one look-up function, so the process environment is just one possible source. Limits and
 * times go through a small reader that writes a field only when the whole text parses and lies in
 * range; otherwise the struct's default stands. The listen address is settled before the public
 * URL, which is built from it when none is set.
 */
#include "config.h"

#include "larkhome/common/utf8.h"
#include "models/snowflake.h"

#include <charconv>
#include <cstdlib>

namespace larkhome::server {

std::string ListenAddressFromPort(std::string_view port) {
    std::string p(port);
    if (p.empty()) p = "8099";
    // front() needs a non-empty string, which the default above guarantees. Digits are not checked
    // here: "80x" becomes ":80x" and is refused by ParseListenAddress.
    if (p.front() != ':') p = ":" + p;
    return p;
}

std::optional<HostPort> ParseListenAddress(std::string_view address) {
    // The last colon splits host from port, so an IPv6 host keeps its own: "[::1]:8099" gives
    // "[::1]" and "8099".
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
    // from_chars stops at the first non-digit, so the end check refuses "80x". The range check
    // must precede the 16-bit cast, which would turn 65536 into 0.
    if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
    return out;
}

std::string LocalBaseURL(std::string_view listen_address, std::string_view listen_host) {
    const std::optional<HostPort> parsed = ParseListenAddress(listen_address);
    // A host inside the address wins over listen_host. A malformed address also falls back to
    // listen_host, and to port 8099 below.
    std::string host = parsed && !parsed->host.empty() ? parsed->host : std::string(utf8::trim(listen_host));
    // The wildcard addresses tell a listener to take every interface; a client needs a concrete
    // one to connect to.
    if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
    // Parsing took the brackets off an IPv6 host; a URL needs them to tell the host's colons from
    // the port's.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::uint16_t port = parsed && parsed->port != 0 ? parsed->port : 8099;
    return "http://" + host + ":" + std::to_string(port);
}

namespace {

// Reads the settings of one record; each setter keeps the default for a
// missing or unreadable value.
class Reader {
public:
    explicit Reader(const ConfigSource& source) : source_(source) {}

    std::string Text(const char* name) const { return source_(name); }

    // A whole non-negative number; nullopt when unset or unreadable.
    std::optional<std::uint64_t> Number(const char* name) const {
        // from_chars skips no white space itself, so " 30 " reads as 30 only because of the trim.
        const std::string text(utf8::trim(source_(name)));
        if (text.empty()) return std::nullopt;
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Overflow, a sign or trailing text all count as unreadable: "30s" is refused, not read as
        // 30.
        if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
        return value;
    }

    void Millis(const char* name, std::chrono::milliseconds& out) const {
        // Zero keeps the default, so a timeout cannot be switched off this way. The upper bound is
        // 86,400,000 ms.
        if (auto v = Number(name); v && *v > 0 && *v <= 24ull * 3600 * 1000)
            out = std::chrono::milliseconds(static_cast<long long>(*v));
    }

    void Count(const char* name, std::size_t& out, std::uint64_t lowest, std::uint64_t highest) const {
        // A value out of range is ignored, not clamped: with bounds 1 and 1,000,000, both 0 and
        // 2,000,000 leave the default.
        if (auto v = Number(name); v && *v >= lowest && *v <= highest) out = static_cast<std::size_t>(*v);
    }

private:
    // Held by reference, so the source must outlive the reader; ReadConfig keeps both within one
    // call.
    const ConfigSource& source_;
};

database::DBConfig ReadDatabase(const Reader& in) {
    database::DBConfig c;
    c.pg_dsn = in.Text("PG_DSN");
    c.pg_password = in.Text("PG_PASSWORD");
    // The text must be exactly "1"; "true" or " 1" leaves SQLite off.
    c.use_sqlite = in.Text("USE_SQLITE") == "1";
    c.sqlite_path = in.Text("SQLITE_PATH");
    c.snowflake_node = models::ParseSnowflakeNodeID(in.Text("SNOWFLAKE_NODE_ID"));
    return c;
}

RelayLimits ReadLimits(const Reader& in) {
    RelayLimits limits;
    in.Millis("READ_TIMEOUT_MS", limits.read_timeout);
    in.Millis("WRITE_TIMEOUT_MS", limits.write_timeout);
    in.Millis("SHUTDOWN_GRACE_MS", limits.shutdown_grace);
    in.Count("MAX_CONNECTIONS_PER_ADDRESS", limits.max_connections_per_address, 0, 1'000'000);
    in.Count("MAX_CONNECTIONS_PER_ACCOUNT", limits.max_connections_per_account, 0, 1'000'000);
    in.Count("REGISTRATIONS_PER_ADDRESS_PER_HOUR", limits.registrations_per_hour, 0, 1'000'000);
    limits.trusted_proxies =
        http::TrustedProxies::Parse(in.Text("TRUSTED_PROXIES"), &limits.unreadable_proxies);
    limits.wide_proxies = limits.trusted_proxies.TooWide();
    return limits;
}

tunnel::TunnelTimings ReadTunnel(const Reader& in) {
    tunnel::TunnelTimings t;
    in.Millis("TUNNEL_WRITE_TIMEOUT_MS", t.write_timeout);
    in.Millis("TUNNEL_QUEUE_FULL_WAIT_MS", t.queue_full_wait);
    in.Millis("STREAM_IDLE_TIMEOUT_MS", t.stream_idle);
    in.Millis("LYRIC_TIMEOUT_MS", t.lyric_wait);
    in.Millis("UPLOAD_ANSWER_TIMEOUT_MS", t.upload_answer);
    in.Count("TUNNEL_REPLY_QUEUE", t.reply_queue_capacity, 1, 1'000'000);
    // The setting is in MiB and the field in bytes, so Count does not fit: 64 is stored as
    // 67,108,864.
    if (auto mib = in.Number("REPLY_BUDGET_MB"); mib && *mib >= 1 && *mib <= 65536)
        t.reply_budget = static_cast<std::size_t>(*mib) * 1024 * 1024;
    return t;
}

std::string PublicBaseURL(const Reader& in, const std::string& listen_address,
                          const std::string& listen_host) {
    std::string url(utf8::trim(in.Text("PUBLIC_BASE_URL")));
    while (!url.empty() && url.back() == '/') url.pop_back();
    // Tested after the slashes are stripped, so a value of "//" falls back as well.
    if (url.empty()) url = LocalBaseURL(listen_address, listen_host);
    return url;
}

}  // namespace

RelayConfig ReadConfig(const ConfigSource& source) {
    const Reader in(source);
    RelayConfig c;
    c.listen_address = ListenAddressFromPort(in.Text("PORT"));
    c.listen_host = in.Text("LISTEN_HOST");
    c.database = ReadDatabase(in);
    c.jwt_secret = in.Text("JWT_SECRET");
    c.public_base_url = PublicBaseURL(in, c.listen_address, c.listen_host);
    c.limits = ReadLimits(in);
    c.tunnel = ReadTunnel(in);
    c.parent_pid = in.Number("LARKHOME_PARENT_PID").value_or(0);
    return c;
}

RelayConfig ConfigFromEnvironment() {
    return ReadConfig([](const char* name) {
        // getenv gives null for an unset name, and building a string from null is undefined, hence
        // the test.
        const char* v = std::getenv(name);
        return v ? std::string(v) : std::string();
    });
}

}  // namespace larkhome::server
