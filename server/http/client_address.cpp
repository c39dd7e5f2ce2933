/*
 * Works out which address a request is attributed to, from the socket's peer and the
 * X-Forwarded-For text. Single addresses pass through one reader that also unmaps them, so an IPv4
 * host compares equal whether it came as IPv4 or as IPv4-mapped IPv6. The proxy list is parsed
 * once into networks split by family, and the walk over the forwarded hops asks that list at each
 * step.
 */
#include "http/client_address.h"

#include "larkhome/common/utf8.h"

#include <optional>

namespace larkhome::server::http {

namespace {

// The pieces of a list separated by commas or blanks, without empty ones.
std::vector<std::string_view> Entries(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Runs one past the end so that the end of the text closes the last piece as a separator
    // would: "a, b" gives "a" and "b". The views point into `text`, which must outlive them.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',' || text[i] == ' ' || text[i] == '\t') {
            if (i > start) out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::optional<asio::ip::address> ReadAddress(std::string_view text) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return Unmapped(address);
}

// One X-Forwarded-For entry: an address, maybe with a port ("1.2.3.4:80",
// "[::1]:80"); nullopt when it is none ("unknown", junk).
std::optional<asio::ip::address> ReadForwardedEntry(std::string_view entry) {
    // The plain form is tried first, because the colons of a bare "::1" separate no port.
    if (auto plain = ReadAddress(entry)) return plain;
    if (!entry.empty() && entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        return ReadAddress(entry.substr(1, close - 1));
    }
    // Exactly one colon means IPv4 with a port; more of them without brackets cannot be split.
    const auto colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos)
        return ReadAddress(entry.substr(0, colon));
    return std::nullopt;
}

}  // namespace

asio::ip::address Unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

TrustedProxies TrustedProxies::Parse(std::string_view text, std::vector<std::string>* rejected) {
    TrustedProxies out;
    for (std::string_view entry : Entries(text)) {
        boost::system::error_code ec;
        const std::string e(entry);
        if (e.find('/') == std::string::npos) {
            if (auto address = ReadAddress(e)) {
                if (address->is_v4())
                    out.v4_.emplace_back(address->to_v4(), 32);
                else
                    out.v6_.emplace_back(address->to_v6(), 128);
                continue;
            }
        } else if (e.find(':') == std::string::npos) {
            auto network = asio::ip::make_network_v4(e, ec);
            if (!ec) {
                out.v4_.push_back(network.canonical());
                continue;
            }
        } else {
            auto network = asio::ip::make_network_v6(e, ec);
            if (!ec) {
                out.v6_.push_back(network.canonical());
                continue;
            }
        }
        if (rejected) rejected->push_back(e);
    }
    return out;
}

bool TrustedProxies::Contains(const asio::ip::address& raw) const {
    const asio::ip::address address = Unmapped(raw);
    if (address.is_v4()) {
        const asio::ip::network_v4 host(address.to_v4(), 32);
        // is_subnet_of is strict, so a single-host /32 entry matches only through the equality.
        for (const auto& network : v4_)
            if (host == network || host.is_subnet_of(network)) return true;
        return false;
    }
    const asio::ip::network_v6 host(address.to_v6(), 128);
    for (const auto& network : v6_)
        if (host == network || host.is_subnet_of(network)) return true;
    return false;
}

std::vector<std::string> TrustedProxies::TooWide() const {
    std::vector<std::string> out;
    for (const auto& network : v4_)
        if (network.prefix_length() < 8) out.push_back(network.to_string());
    for (const auto& network : v6_)
        if (network.prefix_length() < 7) out.push_back(network.to_string());
    return out;
}

bool IsLocalOrPrivate(const asio::ip::address& raw) {
    const asio::ip::address address = Unmapped(raw);
    if (address.is_loopback()) return true;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xF0) == 16) ||
               (bytes[0] == 192 && bytes[1] == 168) || (bytes[0] == 169 && bytes[1] == 254);
    }
    const auto bytes = address.to_v6().to_bytes();
    return (bytes[0] & 0xFE) == 0xFC || address.to_v6().is_link_local();
}

asio::ip::address ClientAddress(const asio::ip::address& peer, std::string_view forwarded_for,
                                const TrustedProxies& trusted) {
    if (trusted.empty() || !trusted.Contains(peer)) return Unmapped(peer);
    const std::vector<std::string_view> hops = Entries(forwarded_for);
    asio::ip::address client = Unmapped(peer);
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        const auto hop = ReadForwardedEntry(*it);
        // An unreadable entry: nothing left of it can be told from a forgery.
        if (!hop) return client;
        client = *hop;
        if (!trusted.Contains(client)) return client;
    }
    return client;
}

}  // namespace larkhome::server::http
