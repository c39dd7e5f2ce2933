// The account client and the window's account actions against the real relay server.
#include "account/account_client.h"
#include "account_test_util.h"
#include "app_fakes.h"

#include <gtest/gtest.h>

#include <regex>

namespace larkhome::account {
namespace {

TEST(AccountRelay, ClientHappyPathsAndRefusals) {
    test::RelayServer relay;
    ASSERT_TRUE(relay.ready()) << relay.log();
    const std::string base = relay.base() + "/";

    auto reg = register_account(base, " carol ", "secret-123", " Caro ");
    ASSERT_TRUE(reg.ok()) << reg.error();
    EXPECT_FALSE(reg->token.empty());
    EXPECT_EQ(reg->user.username, "carol");
    EXPECT_EQ(reg->user.nickname, "Caro");
    EXPECT_GT(reg->user.id, 0u);

    EXPECT_EQ(register_account(base, "carol", "secret-123", "").error(),
              "用户名已存在，请直接登录或换一个用户名");
    EXPECT_EQ(login(base, "carol", "wrong-pass").error(), "用户名或密码错误");

    auto in = login(base, "carol", "secret-123");
    ASSERT_TRUE(in.ok()) << in.error();
    auto me = fetch_profile(base, in->token);
    ASSERT_TRUE(me.ok()) << me.error();
    EXPECT_EQ(me->username, "carol");
    EXPECT_EQ(me->id, reg->user.id);
    EXPECT_EQ(me->account_uid, reg->user.account_uid);

    auto bad = fetch_profile(base, "not-a-token");
    ASSERT_FALSE(bad.ok());
    EXPECT_FALSE(bad.error().empty());

    EXPECT_EQ(delete_account(base, in->token, "wrong-pass").error(), "Incorrect password");
    EXPECT_TRUE(delete_account(base, in->token, "secret-123").ok());
    EXPECT_EQ(login(base, "carol", "secret-123").error(), "用户名或密码错误");
    EXPECT_FALSE(fetch_profile(base, in->token).ok());
}

TEST(AccountRelay, WindowActionsSignUpInRefreshDeleteAndOut) {
    test::RelayServer relay;
    ASSERT_TRUE(relay.ready()) << relay.log();
    app::test::AppFixture f;
    f.real_account = std::make_shared<HttpAccountApi>();
    AppConfig config;
    config.server_url = relay.base();
    config.device_id = "dev-1";
    config.device_name = "Desk";
    auto app = f.make(config);

    // Sign up: a password the relay would refuse is refused by the window in its own words,
    // never with the relay's validator sentence.
    app->set_auth_register_mode(true);
    app->open_sign_in();
    app::test::type_into(*app, app::TextField::Username, "dave");
    app::test::type_into(*app, app::TextField::Password, "12345");
    app->submit_auth();
    f.host.run_jobs();
    EXPECT_EQ(app->auth_error(), "The password needs at least 6 characters");
    app->set_language(true);
    app->submit_auth();
    f.host.run_jobs();
    EXPECT_EQ(app->auth_error(), "密码至少需要 6 位");
    app->set_language(false);
    EXPECT_TRUE(app->app_config().token.empty());
    app::test::type_into(*app, app::TextField::Password, "secret-123");
    app::test::type_into(*app, app::TextField::Nickname, "Dave D");
    app->submit_auth();
    f.host.run_jobs();
    ASSERT_FALSE(app->auth_error()) << *app->auth_error();
    EXPECT_FALSE(app->app_config().token.empty());
    EXPECT_EQ(app->app_config().nickname, "Dave D");
    EXPECT_EQ(app->toast()->message, "Welcome, Dave D");
    EXPECT_FALSE(app->auth_modal_open());
    const std::uint64_t user_id = app->app_config().user_id;
    EXPECT_GT(user_id, 0u);

    // Sign out, then in again with a refused and an accepted password.
    app->logout();
    EXPECT_TRUE(app->app_config().token.empty());
    app->set_auth_register_mode(false);
    app::test::type_into(*app, app::TextField::Password, "wrong-pass");
    app->submit_auth();
    f.host.run_jobs();
    EXPECT_EQ(app->auth_error(), "Incorrect username or password");  // the relay's text, translated
    app::test::type_into(*app, app::TextField::Password, "secret-123");
    app->submit_auth();
    f.host.run_jobs();
    EXPECT_FALSE(app->auth_error());
    EXPECT_EQ(app->app_config().user_id, user_id);
    ASSERT_FALSE(f.tunnel->credentials.empty());
    EXPECT_EQ(f.tunnel->credentials.back().token, app->app_config().token);

    // Profile refresh keeps the account and reads the nickname back.
    app::LarkhomeAppTestAccess::app_config(*app).nickname = "stale";
    app->refresh_user_profile();
    f.host.run_jobs();
    EXPECT_EQ(app->app_config().nickname, "Dave D");

    // Delete: refused, then done.
    app->open_delete_account();
    app::test::type_into(*app, app::TextField::DeletePassword, "wrong-pass");
    app->submit_delete_account();
    f.host.run_jobs();
    EXPECT_EQ(app->delete_error(), "Incorrect password");
    app::test::type_into(*app, app::TextField::DeletePassword, "secret-123");
    app->submit_delete_account();
    f.host.run_jobs();
    EXPECT_FALSE(app->delete_error());
    EXPECT_TRUE(app->app_config().token.empty());
    EXPECT_EQ(app->app_config().user_id, 0u);
    EXPECT_EQ(app->app_config().server_url, relay.base());
    EXPECT_EQ(app->toast()->message, "Account permanently deleted from relay");
    EXPECT_TRUE(f.tunnel->credentials.back().token.empty());

    // The account is gone on the relay.
    EXPECT_EQ(login(relay.base(), "dave", "secret-123").error(), "用户名或密码错误");
}

// What the relay would refuse is said by the window before anything is sent; what only the relay
// can know (its throttle) reaches the English window in English with its number kept.
TEST(AccountRelay, TheEnglishWindowShowsEveryRefusalInEnglish) {
    test::RelayServer relay(
        std::vector<std::pair<std::string, std::string>>{{"REGISTRATIONS_PER_ADDRESS_PER_HOUR", "1"}});
    ASSERT_TRUE(relay.ready()) << relay.log();
    app::test::AppFixture f;
    f.real_account = std::make_shared<HttpAccountApi>();
    AppConfig config;
    config.server_url = relay.base();
    auto app = f.make(config);
    auto submit = [&](std::string_view name, std::string_view password) {
        app::test::type_into(*app, app::TextField::Username, name);
        app::test::type_into(*app, app::TextField::Password, password);
        app->submit_auth();
        f.host.run_jobs();
        return app->auth_error().value_or("");
    };
    std::string han_password;
    for (int i = 0; i < 25; ++i) han_password += "密";

    app->set_auth_register_mode(true);
    EXPECT_EQ(submit("ed", "secret-123"), "The username needs 3 to 32 characters");
    EXPECT_EQ(submit("  ed   ", "secret-123"), "The username needs 3 to 32 characters");
    EXPECT_EQ(submit("erin", han_password),
              "The password can have at most 72 bytes (about 24 Chinese characters)");
    EXPECT_EQ(submit("erin", "secret-123"), "");
    app->logout();
    // The relay's registration rate: one account an hour from this address.
    EXPECT_TRUE(
        std::regex_match(submit("frank", "secret-123"),
                         std::regex("Too many new accounts from this address; try again in [0-9]+ seconds")))
        << app->auth_error().value_or("");

    app->set_auth_register_mode(false);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(submit("erin", "wrong-pass"), "Incorrect username or password");
    EXPECT_TRUE(std::regex_match(submit("erin", "wrong-pass"),
                                 std::regex("Too many sign-in attempts; try again in [0-9]+ seconds")))
        << app->auth_error().value_or("");
    app->set_language(true);
    EXPECT_TRUE(
        std::regex_match(submit("erin", "wrong-pass"), std::regex("登录尝试过于频繁，请在 [0-9]+ 秒后重试")))
        << app->auth_error().value_or("");
}

// The account was deleted on another machine: the tunnel's login is refused, and the window says
// why and offers to sign in, instead of an expired session. A refusal while the account lives
// (the relay restarted with another signing key, say) keeps the account.
TEST(AccountRelay, AnAccountDeletedElsewhereAsksToSignInAgain) {
    test::RelayServer relay;
    ASSERT_TRUE(relay.ready()) << relay.log();
    auto made = register_account(relay.base(), "gina", "secret-123", "");
    ASSERT_TRUE(made.ok()) << made.error();

    app::test::AppFixture f;
    f.real_account = std::make_shared<HttpAccountApi>();
    AppConfig config;
    config.server_url = relay.base();
    config.token = made->token;
    config.username = "gina";
    config.user_id = made->user.id;
    auto app = f.make(config);
    ASSERT_EQ(app->app_config().token, made->token);  // the start's profile refresh kept it
    auto tunnel_refuses = [&](bool refused) {
        f.tunnel->current.status = refused ? tunnel::kStatusAuthExpired : tunnel::kStatusReconnecting;
        f.tunnel->current.message = refused ? "登录已失效，请重新登录" : "正在连接中继服务...";
        f.tunnel->current.last_error = refused ? "认证失败: HTTP error: 401 Unauthorized" : "";
        f.host.timer();
        f.host.run_jobs();
    };

    tunnel_refuses(true);
    EXPECT_EQ(app->app_config().token, made->token);
    EXPECT_FALSE(app->auth_modal_open());
    EXPECT_TRUE(f.tunnel->credentials.empty());

    tunnel_refuses(false);
    ASSERT_TRUE(delete_account(relay.base(), made->token, "secret-123").ok());
    tunnel_refuses(true);
    EXPECT_TRUE(app->app_config().token.empty());
    EXPECT_EQ(app->app_config().user_id, 0u);
    EXPECT_FALSE(f.settings->saved.empty());
    EXPECT_TRUE(f.settings->saved.back().token.empty());
    ASSERT_EQ(f.tunnel->credentials.size(), 1u);
    EXPECT_TRUE(f.tunnel->credentials.back().token.empty());
    EXPECT_TRUE(app->auth_modal_open());
    EXPECT_FALSE(app->auth_register_mode());
    EXPECT_EQ(app->auth_error(),
              "This account no longer exists (it may have been deleted on another device). "
              "Sign in with another account or create a new one.");
    EXPECT_EQ(app->username_input().content, "gina");
}

}  // namespace
}  // namespace larkhome::account
