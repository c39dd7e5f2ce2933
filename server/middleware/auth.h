#pragma once
// Login tokens (JWT, HS256), passwords (bcrypt) and the request guard.
#include "http/router.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkhome::server::middleware {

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

// bcrypt reads at most 72 bytes of a password.
inline constexpr std::size_t kBcryptMaxPasswordBytes = 72;
// bcrypt hash at cost 10; nullopt on failure (also for a password over 72 bytes).
std::optional<std::string> HashPassword(std::string_view password);
// True only for a well-formed bcrypt hash of exactly this password.
bool CheckPassword(std::string_view password, const std::string& hash);
// A bcrypt hash (cost 10, as HashPassword makes) of a password nobody uses.
// Checking a password against it when the account is unknown costs what a
// real check costs, so the answer time does not tell which names exist.
inline constexpr const char* kDummyPasswordHash = "$2b$10$yC3f3G.XoSIdswkyksKDo.v.qIg3W8o5VwHGrxEGy9q5PA6tmdg6y";
// CheckPassword against `hash`, or against kDummyPasswordHash (always false) when null.
bool CheckPasswordOrDummy(std::string_view password, const std::string* hash);

// The guard in front of every protected route: the caller's token checked
// with the relay's key, then its account looked up (ctx.user_id / username).
http::Middleware AuthMiddleware();

// Base64url without padding (exposed for tests).
std::string Base64UrlEncode(std::string_view data);
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace larkhome::server::middleware
