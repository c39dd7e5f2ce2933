#pragma once
// Passwords (bcrypt) and the request guard. The tokens it checks are tokens/jwt.h's,
// signed with the relay's tokens/token_keys.h key.
#include "http/router.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkhome::server::middleware {

// bcrypt reads at most 72 bytes of a password.
inline constexpr std::size_t kBcryptMaxPasswordBytes = 72;
// bcrypt hash at cost 10; nullopt on failure (also for a password over 72 bytes).
std::optional<std::string> HashPassword(std::string_view password);
// True only for a well-formed bcrypt hash of exactly this password.
bool CheckPassword(std::string_view password, const std::string& hash);
// A bcrypt hash (cost 10, as HashPassword makes) of a password nobody uses.
// Checking a password against it when the account is unknown costs what a
// real check costs, so the answer time does not tell which names exist.
inline constexpr const char* kDummyPasswordHash =
    "$2b$10$yC3f3G.XoSIdswkyksKDo.v.qIg3W8o5VwHGrxEGy9q5PA6tmdg6y";
// CheckPassword against `hash`, or against kDummyPasswordHash (always false) when null.
bool CheckPasswordOrDummy(std::string_view password, const std::string* hash);

// The guard in front of every protected route: the caller's token checked
// with the relay's key, then its account looked up (ctx.user_id / username).
http::Middleware AuthMiddleware();

}  // namespace larkhome::server::middleware
