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

// The signing key, fixed at process start: JWT_SECRET's bytes when set, else
// a random key kept in a 0600 file (see LoadOrCreateSecretFile).
const std::string& JWTSecret();
// For tests and start-up: replaces the key.
void SetJWTSecret(std::string secret);
// Reads the key file at path, or creates it with a fresh random key (mode 0600).
// Throws std::runtime_error when neither works.
std::string LoadOrCreateSecretFile(const std::string& path);
// Where the generated key lives: beside the SQLite database file.
std::string DefaultSecretFilePath();
// Decides the key at start-up and logs which kind is in use (never the key).
void InitJWTSecret();

// Signs a token for the account with the given key (default: JWTSecret()).
std::string GenerateToken(std::uint64_t user_id, const std::string& username);
std::string GenerateTokenWith(std::uint64_t user_id, const std::string& username, std::string_view key,
                              std::int64_t now_seconds);
// Checks a token: HS256 only, signature compared in constant time, "exp" must
// lie after now, "nbf" (if any) not after now, issuer "lark_home".
std::optional<Claims> ParseToken(std::string_view token);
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

// The guard in front of every protected route.
http::Middleware AuthMiddleware();

// Base64url without padding (exposed for tests).
std::string Base64UrlEncode(std::string_view data);
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace larkhome::server::middleware
