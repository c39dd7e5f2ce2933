#pragma once
// Who a request comes from when the relay sits behind reverse proxies: the
// proxies the operator trusts (TRUSTED_PROXIES), and the client address taken
// from X-Forwarded-For only when the connection comes from one of them.
// Pure: no sockets, so a table can test it.
#include "larkhome/common/asio.h"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace larkhome::server::http {

class TrustedProxies {
public:
    TrustedProxies() = default;
    // Addresses and networks ("127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8")
    // separated by commas or blanks. Entries it cannot read are skipped and
    // listed in `rejected` when given.
    static TrustedProxies Parse(std::string_view text, std::vector<std::string>* rejected = nullptr);

    [[nodiscard]] bool empty() const { return v4_.empty() && v6_.empty(); }
    [[nodiscard]] bool Contains(const asio::ip::address& address) const;
    // Networks so wide that they take in public addresses by the million: an
    // IPv4 network wider than a /8, an IPv6 one wider than fc00::/7 (all
    // private addresses). Any client in them could claim any address.
    [[nodiscard]] std::vector<std::string> TooWide() const;

private:
    std::vector<asio::ip::network_v4> v4_;
    std::vector<asio::ip::network_v6> v6_;
};

// Loopback, private (RFC 1918, fc00::/7) or link-local: where an undeclared
// reverse proxy of the operator's own would connect from.
bool IsLocalOrPrivate(const asio::ip::address& address);

// An IPv4-mapped IPv6 address as the IPv4 address it is; others unchanged.
asio::ip::address Unmapped(const asio::ip::address& address);

// The address a request comes from. `peer` itself, unless it is a trusted
// proxy: then the right-most X-Forwarded-For entry that is not a trusted
// proxy (entries left of it may be forged by the client), or the left-most
// when every entry is trusted. Without the header it is `peer`; an
// unreadable entry ends the walk at the trusted hop right of it.
// `forwarded_for`: every X-Forwarded-For field of the request joined by
// commas, in order.
asio::ip::address ClientAddress(const asio::ip::address& peer, std::string_view forwarded_for,
                                const TrustedProxies& trusted);

}  // namespace larkhome::server::http
