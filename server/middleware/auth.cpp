/*
 * Turns passwords into bcrypt hashes, verifies them, and builds the guard that decides whether a
 * request may go on. The guard finds a token, has the relay check it, and then confirms that the
 * account it names is still there. Each failed step answers 401 and returns false. The identity is
 * written into the request context only once all steps have passed.
 */
#include "middleware/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <stdexcept>

#include "database/account_store.h"
#include "database/in_place.h"
#include "http/context.h"
#include "http/log_text.h"
#include "larkhome/common/relay_texts.h"
#include "relay.h"

namespace larkhome::server::middleware {

// ---- passwords -----------------------------------------------------------------

std::optional<std::string> HashPassword(std::string_view password) {
    // bcrypt ignores bytes past the 72nd and a C string ends at its first NUL, so without this
    // refusal different passwords could share one hash.
    if (password.size() > kBcryptMaxPasswordBytes || password.find('\0') != std::string_view::npos)
        return std::nullopt;
    char salt_bytes[16];
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt_bytes), sizeof salt_bytes) != 1) return std::nullopt;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", 10, salt_bytes, sizeof salt_bytes, setting, sizeof setting))
        return std::nullopt;
    crypt_data data{};
    const std::string pw(password);
    // The result points into data, so it is copied into a string before this frame ends. Failure
    // can also come back as a string starting with '*', which must not be stored as a hash.
    const char* hash = crypt_r(pw.c_str(), setting, &data);
    if (!hash || hash[0] == '*') return std::nullopt;
    return std::string(hash);
}

bool CheckPassword(std::string_view password, const std::string& hash) {
    // Only bcrypt hashes verify: "$2a$", "$2b$" or "$2y$", two cost digits, 53 more characters.
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
        (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$')
        return false;
    if (password.size() > kBcryptMaxPasswordBytes || password.find('\0') != std::string_view::npos)
        return false;
    crypt_data data{};
    const std::string pw(password);
    // The stored hash doubles as the setting: crypt_r takes the variant, cost and salt from its
    // front, so the same password yields the same 60 characters.
    const char* computed = crypt_r(pw.c_str(), hash.c_str(), &data);
    if (!computed || computed[0] == '*') return false;
    // The length is compared first so that CRYPTO_memcmp, whose time does not depend on where the
    // bytes differ, stays inside both strings.
    return std::strlen(computed) == hash.size() && CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
}

bool CheckPasswordOrDummy(std::string_view password, const std::string* hash) {
    if (hash) return CheckPassword(password, *hash);
    (void)CheckPassword(password, kDummyPasswordHash);
    return false;
}

// ---- guard -------------------------------------------------------------------------

http::Middleware AuthMiddleware() {
    return [](http::RequestContext& ctx) -> asio::awaitable<bool> {
        std::string token;
        const std::string authorization = ctx.header("Authorization");
        // The prefix must match exactly, including case and the space; 7 is its length. Any other
        // header value is ignored and the query parameter is tried.
        if (!authorization.empty() && authorization.rfind("Bearer ", 0) == 0) {
            token = authorization.substr(7);
        } else {
            token = ctx.query("token");
        }
        if (token.empty()) {
            co_await ctx.ReplyError(401, relay_text::kTokenMissing);
            co_return false;
        }
        server::Relay& relay = ctx.relay();
        auto claims = relay.tokens().Check(token);
        if (!claims) {
            co_await ctx.ReplyError(401, relay_text::kTokenInvalid);
            co_return false;
        }
        // A kept row is given only while no write, by any relay process, can
        // have changed it (database/kept_accounts.h): an account deleted a
        // moment ago is refused now. Otherwise read, on this thread only where
        // that cannot wait for the network.
        database::Database& db = relay.db();
        // Two layers: the Outcome tells whether the lookup worked, the optional inside whether it
        // found an account.
        http::Outcome<std::optional<models::User>> account;
        if (auto kept = db.accounts().KeptActiveByID(claims->UserID)) {
            account.value.emplace(std::move(kept));
        } else {
            account = co_await database::TryShort(
                db, relay.blocking_pool(), [&] { return db.accounts().FindActiveByID(claims->UserID); });
        }
        if (!account) spdlog::warn("⚠️ 校验账号是否存在失败: {}", http::LogText(account.error));
        // A failed lookup is refused just like a missing account, so a database error does not let
        // a request through.
        if (!account || !*account) {
            co_await ctx.ReplyError(401, relay_text::kAccountGone);
            co_return false;
        }
        ctx.user_id = claims->UserID;
        ctx.username = claims->Username;
        ctx.account = std::move(*account);
        co_return true;
    };
}

}  // namespace larkhome::server::middleware
