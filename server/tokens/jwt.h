#pragma once
// Login tokens: JWT signed with HS256, the only form the relay issues or accepts. Pure
// functions of their arguments (the key, the time): any thread, no blocking.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkhome::server::tokens {

inline constexpr const char* kTokenIssuer = "lark_home";
inline constexpr std::int64_t kTokenLifetimeSeconds = 30LL * 24 * 3600;

struct Claims {
    std::uint64_t UserID = 0;
    std::string Username;
    std::string Issuer;
    std::int64_t ExpiresAt = 0;
    std::int64_t IssuedAt = 0;
    std::optional<std::int64_t> NotBefore;
};

// Signs a token for the account with the given key (the relay's key: TokenKeys).
std::string GenerateTokenWith(std::uint64_t user_id, const std::string& username, std::string_view key,
                              std::int64_t now_seconds);
// Checks a token: HS256 only, signature compared in constant time, "exp" must
// lie after now, "nbf" (if any) not after now, issuer "lark_home".
std::optional<Claims> ParseTokenWith(std::string_view token, std::string_view key, std::int64_t now_seconds);

// Base64url without padding (exposed for tests).
std::string Base64UrlEncode(std::string_view data);
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace larkhome::server::tokens
