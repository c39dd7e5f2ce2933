#include "middleware/auth.h"

#include <spdlog/spdlog.h>

#include "database/account_store.h"
#include "database/db.h"
#include "database/in_place.h"
#include "handlers/handlers.h"
#include "handlers/request_body.h"
#include "larkhome/common/account_rules.h"
#include "larkhome/common/relay_texts.h"
#include "larkhome/common/text_template.h"
#include "larkhome/common/utf8.h"
#include "relay.h"
#include "tunnel/broker.h"

namespace larkhome::server::handlers {

json::Json UserReply(const models::User& user, const std::string& relay_url) {
    json::Json j = json::Json::object();
    j["id"] = user.ID;
    j["account_uid"] = user.AccountUID;
    j["username"] = user.Username;
    j["nickname"] = user.Nickname;
    j["created_at"] = user.CreatedAt.ToRFC3339();
    j["relay_url"] = relay_url;
    return j;
}

namespace {

// The hash reads no more of a password than the rule lets through.
static_assert(middleware::kBcryptMaxPasswordBytes == account_rules::kMaxPasswordBytes);

json::Json TokenReply(const std::string& token, const models::User& user, const std::string& relay_url) {
    json::Json j = json::Json::object();
    j["token"] = token;
    j["user"] = UserReply(user, relay_url);
    return j;
}

// 429 with the wait, in seconds, as Retry-After.
asio::awaitable<void> ReplyTooSoon(RequestContext& ctx, std::chrono::seconds wait, std::string_view templ) {
    json::Json body = json::Json::object();
    body["error"] = text::fill(templ, std::to_string(wait.count()));
    http::Headers retry;  // built apart: a braced list inside co_await trips GCC 12
    retry.emplace_back("Retry-After", std::to_string(wait.count()));
    co_await ctx.ReplyJson(429, body, std::move(retry));
}

// A token for the account; "" when it cannot be made.
std::string IssueToken(const Relay& relay, const models::User& user) {
    try {
        return relay.tokens().Issue(user.ID, user.Username);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

asio::awaitable<void> Register(RequestContext& ctx) {
    namespace rules = account_rules;
    std::map<std::string, std::string> v;
    // The name is checked as it will be stored, trimmed: blanks alone never make an account.
    constexpr auto kNameMin = static_cast<int>(rules::kMinUsernameChars);
    constexpr auto kNameMax = static_cast<int>(rules::kMaxUsernameChars);
    constexpr auto kPasswordMin = static_cast<int>(rules::kMinPasswordChars);
    constexpr auto kPasswordMax = static_cast<int>(rules::kMaxPasswordChars);
    if (auto error = BindJSON(ctx.body(), "RegisterReq",
                              {{"username", "Username", true, kNameMin, kNameMax, true},
                               {"password", "Password", true, kPasswordMin, kPasswordMax},
                               {"nickname", "Nickname", false, -1, -1}},
                              v)) {
        co_await ctx.ReplyError(400, text::fill(relay_text::kInvalidRequest, *error));
        co_return;
    }
    const std::string username = v["username"];
    const std::string password = v["password"];
    // PostgreSQL cuts a text at NUL, so the token would name another user than the row.
    if (rules::check_username(username) == rules::Fault::ControlChar) {
        co_await ctx.ReplyError(400, relay_text::kUsernameHasControlChar);
        co_return;
    }
    // bcrypt would silently read only the first 72 bytes, and crypt() stops at a NUL byte:
    // refuse rather than cut.
    switch (rules::check_password(password)) {
        case rules::Fault::TooManyBytes:
            co_await ctx.ReplyError(400, relay_text::kPasswordTooManyBytes);
            co_return;
        case rules::Fault::ControlChar: co_await ctx.ReplyError(400, relay_text::kPasswordHasNul); co_return;
        default: break;
    }

    Relay& relay = ctx.relay();
    auto existing =
        co_await relay.Try([&] { return relay.db().accounts().FindActiveByUsername(username).has_value(); });
    if (existing && *existing) {  // a failed look-up counts as none
        co_await ctx.ReplyError(400, relay_text::kUsernameTaken);
        co_return;
    }

    // Each account costs a password hash and a row: one address makes only so many.
    if (auto wait = relay.sign_in_throttle().BeginRegistration(ctx.remote_address())) {
        co_await ReplyTooSoon(ctx, *wait, relay_text::kRegisterTooSoon);
        co_return;
    }
    auto hash = co_await relay.Run([&] { return middleware::HashPassword(password); });
    if (!hash) {
        co_await ctx.ReplyError(500, relay_text::kHashFailed);
        co_return;
    }

    models::User user;  // the store gives it its account number
    user.Username = username;
    user.PasswordHash = *hash;
    user.Nickname = v["nickname"].empty() ? username : v["nickname"];
    auto created = co_await relay.Try([&] { relay.db().accounts().Create(user); });
    if (!created) {
        co_await ctx.ReplyError(500, text::fill(relay_text::kCreateUserFailed, created.error));
        co_return;
    }

    const std::string token = IssueToken(relay, user);
    if (token.empty()) {
        co_await ctx.ReplyError(500, relay_text::kRegisterTokenFailed);
        co_return;
    }
    co_await ctx.ReplyJson(200, TokenReply(token, user, relay.config().public_base_url));
}

asio::awaitable<void> Login(RequestContext& ctx) {
    std::map<std::string, std::string> v;
    if (auto error =
            BindJSON(ctx.body(), "LoginReq",
                     {{"username", "Username", true, -1, -1}, {"password", "Password", true, -1, -1}}, v)) {
        co_await ctx.ReplyError(400, text::fill(relay_text::kInvalidRequest, *error));
        co_return;
    }
    const std::string username(utf8::trim(v["username"]));
    const std::string password = v["password"];
    Relay& relay = ctx.relay();
    // Guessing is slowed per name and address and per address; the owner on
    // another address is never held up by it.
    auto attempt = co_await relay.sign_in_throttle().AwaitLogin(ctx.remote_address(), username);
    if (attempt.refused()) {
        co_await ReplyTooSoon(ctx, *attempt.refused(), relay_text::kLoginTooSoon);
        co_return;
    }
    auto found = co_await relay.Try([&] { return relay.db().accounts().FindActiveByUsername(username); });
    std::optional<models::User> user =
        found ? std::move(*found) : std::nullopt;  // a failed look-up finds none
    // An unknown name costs one bcrypt check as well.
    const bool matches = co_await relay.Run(
        [&] { return middleware::CheckPasswordOrDummy(password, user ? &user->PasswordHash : nullptr); });
    attempt.End(user && matches);
    if (!user || !matches) {
        co_await ctx.ReplyError(401, relay_text::kWrongCredentials);
        co_return;
    }
    const std::string token = IssueToken(relay, *user);
    if (token.empty()) {
        co_await ctx.ReplyError(500, relay_text::kLoginTokenFailed);
        co_return;
    }
    co_await ctx.ReplyJson(200, TokenReply(token, *user, relay.config().public_base_url));
}

// The caller's own account as the guard read it for this request (read again
// where no guard ran); none when it is gone or unreadable.
static asio::awaitable<std::optional<models::User>> LoadCaller(RequestContext& ctx) {
    if (ctx.account) co_return std::exchange(ctx.account, std::nullopt);
    Relay& relay = ctx.relay();
    database::Database& db = relay.db();
    auto found = co_await database::TryShort(db, relay.blocking_pool(),
                                             [&] { return db.accounts().FindActiveByID(ctx.user_id); });
    if (!found) co_return std::nullopt;
    co_return std::move(*found);
}

asio::awaitable<void> GetProfile(RequestContext& ctx) {
    std::optional<models::User> user = co_await LoadCaller(ctx);
    if (!user) {
        co_await ctx.ReplyError(404, relay_text::kUserNotFound);
        co_return;
    }
    co_await ctx.ReplyJson(200, UserReply(*user, ctx.relay().config().public_base_url));
}

asio::awaitable<void> DeleteAccount(RequestContext& ctx) {
    std::map<std::string, std::string> v;
    if (BindJSON(ctx.body(), "DeleteAccountReq", {{"password", "Password", true, -1, -1}}, v)) {
        co_await ctx.ReplyError(400, relay_text::kPasswordConfirmationRequired);
        co_return;
    }
    std::optional<models::User> user = co_await LoadCaller(ctx);
    if (!user) {
        co_await ctx.ReplyError(404, relay_text::kAccountNotFound);
        co_return;
    }
    const std::string password = v["password"];
    Relay& relay = ctx.relay();
    // A token in hand must not make the password cheaper to guess than at
    // sign-in: the check counts as a sign-in of the account's name.
    auto attempt = co_await relay.sign_in_throttle().AwaitLogin(ctx.remote_address(), user->Username);
    if (attempt.refused()) {
        co_await ReplyTooSoon(ctx, *attempt.refused(), relay_text::kPasswordCheckTooSoon);
        co_return;
    }
    const bool matches =
        co_await relay.Run([&] { return middleware::CheckPassword(password, user->PasswordHash); });
    attempt.End(matches);
    if (!matches) {
        co_await ctx.ReplyError(401, relay_text::kIncorrectPassword);
        co_return;
    }

    relay.broker().DisconnectUser(user->ID);

    auto deleted = co_await relay.Try([&] { relay.db().accounts().DeleteCompletely(user->ID); });
    if (!deleted) {
        co_await ctx.ReplyError(500, text::fill(relay_text::kDeleteFailed, deleted.error));
        co_return;
    }
    json::Json reply = json::Json::object();
    reply["status"] = "deleted";
    reply["message"] = "Account and all associated relay metadata have been permanently deleted.";
    co_await ctx.ReplyJson(200, reply);
}

}  // namespace larkhome::server::handlers
