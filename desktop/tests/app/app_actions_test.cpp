// LarkhomeApp's account, library, system and playback actions, on fakes.
#include "app_fakes.h"
#include "larkhome/common/relay_texts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace larkhome::app {
namespace {

using test::AppFixture;
using test::item;

// ---- account actions -------------------------------------------------------------------------

TEST(AccountActions, MissingInputIsRefusedWithoutRequest) {
    AppFixture f;
    auto app = f.make();
    // A name of nothing but spaces counts as missing although the password is filled in. The empty
    // job queue below shows that the refusal happens before work is handed to the host.
    test::type_into(*app, TextField::Username, "   ");
    test::type_into(*app, TextField::Password, "secret");
    app->submit_auth();
    EXPECT_EQ(app->auth_error(), "Please enter your username and password");
    EXPECT_FALSE(app->auth_busy());
    EXPECT_TRUE(f.host.jobs.empty());
    app->set_language(true);
    test::type_into(*app, TextField::DeletePassword, "");
    app->submit_delete_account();
    EXPECT_EQ(app->delete_error(), "请输入密码以确认注销账号");
    EXPECT_FALSE(app->delete_busy());
}

// Follows one sign-in from the typed text to the stored account: the press queues a single job,
// run_jobs performs the call and applies its reply, and the config, the tunnel, the toast and the
// library scan are then checked together.
TEST(AccountActions, SignInStoresAccountAndRescans) {
    AppFixture f;
    AppConfig config;
    config.server_url = "  http://relay.test/// ";
    config.device_id = "dev";
    config.device_name = "Desk";
    auto app = f.make(config);
    std::vector<std::string> local_starts;
    // The hook writes down how many account calls had been made when it ran. If the count equals
    // calls_before, the local server was asked ahead of the login; a start after the login would
    // show one more.
    f.local_server = [&](const std::string& url) {
        local_starts.push_back(url + " before " + std::to_string(f.account->calls.size()) + " calls");
        return Result<LocalServerState>(LocalServerState::NotLocal);
    };
    const std::size_t calls_before = f.account->calls.size();
    // The name is trimmed for the request but the password is sent as typed, since spaces may
    // belong to it. Hence the two spaces before "pw" in the expected call: one separates the
    // arguments and one is the password's own.
    test::type_into(*app, TextField::Username, " alice ");
    test::type_into(*app, TextField::Password, " pw ");
    test::type_into(*app, TextField::Nickname, "ignored");
    app->open_sign_in();
    app->submit_auth();
    EXPECT_TRUE(app->auth_busy());
    app->submit_auth();  // a second press while busy does nothing
    EXPECT_EQ(f.host.jobs.size(), 1u);
    // Read before the jobs run, so the difference at the end is the one scan that the sign-in
    // causes.
    const int scans = f.scans;
    f.host.run_jobs();

    EXPECT_EQ(f.account->calls.back(), "login http://relay.test alice  pw ");
    // The relay of this machine is asked to start (a no-op for a remote address) before the call.
    EXPECT_EQ(local_starts, std::vector<std::string>{"http://relay.test before " +
                                                     std::to_string(calls_before) + " calls"});
    EXPECT_FALSE(app->auth_busy());
    EXPECT_EQ(app->app_config().server_url, "http://relay.test");
    EXPECT_EQ(app->app_config().token, "tok-1");
    EXPECT_EQ(app->app_config().user_id, 7u);
    EXPECT_EQ(app->app_config().account_uid, "uid-7");
    EXPECT_EQ(app->app_config().nickname, "Alice");
    EXPECT_FALSE(f.settings->saved.empty());
    // The password leaves the field after success, while the name stays exactly as typed, spaces
    // included; the trimming above works on a copy.
    EXPECT_EQ(app->password_input().content, "");
    EXPECT_EQ(app->username_input().content, " alice ");
    EXPECT_FALSE(app->auth_modal_open());
    ASSERT_EQ(f.tunnel->credentials.size(), 1u);
    EXPECT_EQ(f.tunnel->credentials[0].token, "tok-1");
    EXPECT_EQ(f.tunnel->credentials[0].device_id, "dev");
    ASSERT_TRUE(app->toast());
    EXPECT_EQ(app->toast()->message, "Welcome, Alice");
    EXPECT_EQ(f.scans, scans + 1);
}

TEST(AccountActions, RegisterWithEmptyServerUsesDefaultAndUserName) {
    AppFixture f;
    AppConfig config;
    // A blank address falls back to the built-in default, and that default is also written to the
    // config.
    config.server_url = "   ";
    auto app = f.make(config);
    // The reply carries no nickname, so the greeting has to fall back to the user name "bob".
    f.account->auth_reply = account::AuthResponse{"t", {1, "", "bob", ""}};
    app->set_auth_register_mode(true);
    test::type_into(*app, TextField::Username, "bob");
    test::type_into(*app, TextField::Password, "123456");
    // A nickname of spaces is trimmed to nothing, which is why the expected register call ends in
    // a space with no text after it.
    test::type_into(*app, TextField::Nickname, "  ");
    app->submit_auth();
    f.host.run_jobs();
    const std::string base = config::DEFAULT_SERVER_URL;
    EXPECT_EQ(f.account->calls.back(), "register " + base + " bob 123456 ");
    EXPECT_EQ(app->app_config().server_url, base);
    EXPECT_EQ(app->toast()->message, "Welcome, bob");
    // A successful sign-up leaves the dialog in sign-up mode; the mode changes when
    // set_auth_register_mode is called, as other tests do before signing in.
    EXPECT_TRUE(app->auth_register_mode());
}

TEST(AccountActions, RefusedSignInShowsServerTextAndKeepsInput) {
    AppFixture f;
    auto app = f.make();
    // Set after the window is made; the reply is read when the job runs, not when the button is
    // pressed.
    f.account->auth_reply = Error{"用户名或密码错误"};
    test::type_into(*app, TextField::Username, "a");
    test::type_into(*app, TextField::Password, "b");
    app->open_sign_in();
    app->submit_auth();
    f.host.run_jobs();
    // A known fixed text of the relay in the window's language.
    EXPECT_EQ(app->auth_error(), "Incorrect username or password");
    // A refusal keeps the typed password and the open dialog, so the user can correct one letter.
    // Nothing is saved, because nothing about the account has changed.
    EXPECT_EQ(app->password_input().content, "b");
    EXPECT_TRUE(app->auth_modal_open());
    EXPECT_TRUE(f.settings->saved.empty());
    EXPECT_TRUE(app->app_config().token.empty());
}

TEST(AccountActions, RelayTextsInTheWindowLanguageOtherTextsAsTheyCame) {
    struct Case {
        bool zh;
        const char* reply;
        const char* shown;
    };
    // The relay itself answers in either language, so the rows go both ways: Chinese to English
    // and, for "Incorrect password", English to Chinese. Texts with a changing part keep it, such
    // as the address and reason of a connection failure or the 59 seconds of the throttle. A text
    // that is not known passes through unchanged.
    const Case cases[] = {
        {false, "用户名或密码错误", "Incorrect username or password"},
        {true, "用户名或密码错误", "用户名或密码错误"},
        {false, "用户名已存在，请直接登录或换一个用户名",
         "This username is already taken; sign in or choose another one"},
        {true, "Incorrect password", "密码错误"},
        {false, "Incorrect password", "Incorrect password"},
        {false, "无法连接服务端 (http://x): refused", "Failed to reach server (http://x): refused"},
        {true, "无法连接服务端 (http://x): refused", "无法连接服务端 (http://x): refused"},
        {false, "登录尝试过于频繁，请在 59 秒后重试", "Too many sign-in attempts; try again in 59 seconds"},
        {true, "something new", "something new"},
    };
    // A new fixture per row keeps the language and the error of one row from reaching the next.
    for (const auto& c : cases) {
        AppFixture f;
        auto app = f.make();
        app->set_language(c.zh);
        f.account->auth_reply = Error{c.reply};
        test::type_into(*app, TextField::Username, "alice");
        test::type_into(*app, TextField::Password, "secret1");
        app->submit_auth();
        f.host.run_jobs();
        EXPECT_EQ(app->auth_error(), c.shown) << c.reply;
    }
}

TEST(AccountActions, SignUpPasswordRuleIsCheckedInTheWindow) {
    struct Case {
        bool zh;
        bool register_mode;
        std::string password;
        const char* error;  // nullptr: the request is sent
    };
    // The limits are 6 and 64 characters, both inclusive, and the rows stand on each side of them.
    // Six Chinese characters pass and five fail although five already take 15 bytes, so counting
    // bytes would let the shorter one through.
    const Case cases[] = {
        {false, true, "12345", "The password needs at least 6 characters"},
        {true, true, "12345", "密码至少需要 6 位"},
        {false, true, "密码是六个字", nullptr},  // characters, not bytes: 6 of them
        {false, true, "密码五个字", "The password needs at least 6 characters"},  // 15 bytes
        {false, true, std::string(65, 'x'), "The password can have at most 64 characters"},
        {true, true, std::string(65, 'x'), "密码最多 64 位"},
        {false, true, std::string(64, 'x'), nullptr},
        {false, false, "12345", nullptr},  // signing in: the relay judges an old password
    };
    for (const auto& c : cases) {
        AppFixture f;
        auto app = f.make();
        app->set_language(c.zh);
        app->set_auth_register_mode(c.register_mode);
        test::type_into(*app, TextField::Username, "alice");
        test::type_into(*app, TextField::Password, c.password);
        // Counted after the window exists, so calls made while it starts do not disturb the
        // comparison; a row is judged by the difference alone.
        const auto calls = f.account->calls.size();
        app->submit_auth();
        f.host.run_jobs();
        // A refused row must leave the call count alone and the dialog ready for another press. A
        // row without an error only has to show that one request went out; what the fake answers
        // does not matter here.
        if (c.error) {
            EXPECT_EQ(app->auth_error(), c.error) << c.password;
            EXPECT_EQ(f.account->calls.size(), calls) << c.password;
            EXPECT_FALSE(app->auth_busy());
        } else {
            EXPECT_EQ(f.account->calls.size(), calls + 1) << c.password;
        }
    }
}

TEST(AccountActions, SignUpUserNameRuleAndPasswordBytesAreCheckedInTheWindow) {
    std::string han24;
    // Each of these characters takes 3 bytes in UTF-8, so 24 of them make exactly the 72 bytes
    // allowed.
    for (int i = 0; i < 24; ++i) han24 += "密";
    struct Case {
        bool zh;
        bool register_mode;
        std::string username;
        std::string password;
        const char* error;  // nullptr: the request is sent
    };
    // The name is trimmed before it is measured: 32 letters with two spaces on both sides are 36
    // typed characters and still pass. Length counts characters, so three Chinese ones (9 bytes)
    // are enough. One more character on han24 gives 75 bytes, refused although 25 characters are
    // far below 64. The DEL literal is split because "\x7fce" would read on as one hex escape, and
    // the NUL password gives its length, 4 + 1 + 2 = 7, because a plain literal would end at the
    // NUL.
    const Case cases[] = {
        {false, true, "ab", "secret1", "The username needs 3 to 32 characters"},
        {true, true, "ab", "secret1", "用户名需要 3 到 32 个字符"},
        {false, true, "  ab  ", "secret1", "The username needs 3 to 32 characters"},
        {false, true, std::string(33, 'a'), "secret1", "The username needs 3 to 32 characters"},
        {false, true, "  " + std::string(32, 'a') + "  ", "secret1", nullptr},
        {false, true, "名字三", "secret1", nullptr},
        {false, true, "ali\tce", "secret1", "The username must not contain control characters"},
        {true, true,
         "ali\x7f"
         "ce",
         "secret1", "用户名不能包含控制字符"},
        {false, true, "alice", han24, nullptr},  // 72 bytes
        {false, true, "alice", han24 + "密",
         "The password can have at most 72 bytes (about 24 Chinese characters)"},
        {true, true, "alice", han24 + "密", "密码最多 72 个字节（约 24 个汉字）"},
        {false, true, "alice", std::string("secr\0et", 7), "The password must not contain a NUL character"},
        {false, false, "ab", han24 + "密", nullptr},  // signing in: the relay judges an existing account
    };
    // Same scheme as the password test above: a refusal is shown without a call, and a row with no
    // error adds exactly one call.
    for (const auto& c : cases) {
        AppFixture f;
        auto app = f.make();
        app->set_language(c.zh);
        app->set_auth_register_mode(c.register_mode);
        test::type_into(*app, TextField::Username, c.username);
        test::type_into(*app, TextField::Password, c.password);
        const auto calls = f.account->calls.size();
        app->submit_auth();
        f.host.run_jobs();
        if (c.error) {
            EXPECT_EQ(app->auth_error(), c.error) << c.username << " / " << c.password;
            EXPECT_EQ(f.account->calls.size(), calls) << c.username;
            EXPECT_FALSE(app->auth_busy());
        } else {
            EXPECT_EQ(f.account->calls.size(), calls + 1) << c.username << " / " << c.password;
        }
    }
}

// A refused tunnel login alone does not say whether the account still exists. The window therefore
// fetches the profile, and the text of that failure decides between signing out and keeping the
// account.
TEST(AccountActions, OnlyTheRelaysAccountGoneTextSignsOutOnAProfileFailure) {
    for (const std::string_view reply : {relay_text::kAccountGone, relay_text::kTokenInvalid,
                                         std::string_view("Failed to reach server (x): y")}) {
        AppFixture f;
        AppConfig config;
        config.token = "tok";
        config.username = "alice";
        auto app = f.make(config);
        // Set after make, because a window that starts with a token already refreshes its profile
        // and would meet this error too early.
        f.account->profile_reply = Error{std::string(reply)};
        f.tunnel->current.status = tunnel::kStatusAuthExpired;
        f.host.timer();
        EXPECT_TRUE(app->profile_busy()) << reply;  // the refused tunnel login asks the relay why
        f.host.run_jobs();
        // The one flag drives the three checks below: the token is wiped, the sign-in dialog opens
        // and the tunnel is given new credentials, or none of it happens. An invalid token and an
        // unreachable server both leave the account in place.
        const bool gone = reply == relay_text::kAccountGone;
        EXPECT_EQ(app->app_config().token.empty(), gone) << reply;
        EXPECT_EQ(app->auth_modal_open(), gone) << reply;
        EXPECT_EQ(f.tunnel->credentials.size(), gone ? 1u : 0u) << reply;
        f.host.timer();  // still refused: asked once per refusal, not on every tick
        EXPECT_FALSE(app->profile_busy()) << reply;
    }
}

// Reproduces a race without threads: the request has been answered, but the user signs out before
// the answer is applied on the window's side. Applying it anyway would sign the user in again.
TEST(AccountActions, SignOutDuringSignInIsNeverUndoneByTheLateReply) {
    AppFixture f;
    auto app = f.make();
    test::type_into(*app, TextField::Username, "alice");
    test::type_into(*app, TextField::Password, "pw");
    app->submit_auth();
    auto apply = f.host.run_work_of_first_job();  // the reply is in, not yet applied
    app->logout();
    apply();
    // The late reply is dropped, yet the busy mark must still go, or the sign-in button would stay
    // blocked.
    EXPECT_FALSE(app->auth_busy());
    EXPECT_TRUE(app->app_config().token.empty());
    ASSERT_EQ(f.tunnel->credentials.size(), 1u);  // only the sign-out's empty token
    EXPECT_TRUE(f.tunnel->credentials[0].token.empty());
}

TEST(AccountActions, ProfileRefresh) {
    AppFixture f;
    AppConfig config;
    config.token = "tok";
    config.account_uid = "kept";
    config.nickname = "Old";
    // Set before make this time, since it is the refresh at start that is meant to read it. The
    // blank second value is the uid and the empty last one is the nickname; the two are treated
    // differently below.
    f.account->profile_reply = account::AuthUser{7, "  ", "alice", ""};
    auto app = f.make(config);
    EXPECT_EQ(app->app_config().nickname, "");         // an empty nickname empties it
    EXPECT_EQ(app->app_config().account_uid, "kept");  // a blank uid leaves it
    EXPECT_FALSE(app->profile_busy());

    f.account->profile_reply = Error{"Profile request failed (HTTP 401)"};
    // A failed refresh is silent, so the proof is that no further save happened and no toast
    // appeared. An HTTP 401 text is not the relay's account-gone text and does not sign the user
    // out.
    const auto saved = f.settings->saved.size();
    app->refresh_user_profile();
    f.host.run_jobs();
    EXPECT_EQ(f.settings->saved.size(), saved);  // failure: nothing changes, nothing shown
    EXPECT_FALSE(app->toast());

    // A token of spaces counts as signed out: the refresh returns without queueing a job.
    LarkhomeAppTestAccess::app_config(*app).token = "  ";
    app->refresh_user_profile();
    EXPECT_TRUE(f.host.jobs.empty());
}

// Runs a refusal and then a success through the same dialog, so the second attempt also proves
// that the first one's error and busy state do not linger.
TEST(AccountActions, DeleteAccount) {
    AppFixture f;
    AppConfig config;
    config.token = "tok";
    config.username = "alice";
    config.user_id = 7;
    config.server_url = "http://relay";
    config.device_id = "dev";
    auto app = f.make(config);
    app->open_delete_account();
    test::type_into(*app, TextField::DeletePassword, "wrong");
    f.account->delete_reply = Error{"Incorrect password"};
    app->submit_delete_account();
    f.host.run_jobs();
    // A wrong password costs nothing: the token stays and the dialog remains open for another try.
    EXPECT_EQ(app->delete_error(), "Incorrect password");
    EXPECT_EQ(app->app_config().token, "tok");
    EXPECT_TRUE(app->delete_modal_open());

    // An empty result stands for success, as the call returns no value.
    f.account->delete_reply = {};
    test::type_into(*app, TextField::DeletePassword, "right");
    app->submit_delete_account();
    f.host.run_jobs();
    // The request carries the token held before the wipe; clearing the config first would send an
    // empty one.
    EXPECT_EQ(f.account->calls.back(), "delete http://relay [tok] right");
    // What belongs to the account is cleared, while the server address and the device id belong to
    // this machine and stay, so that the next sign-in reaches the same relay as the same device.
    EXPECT_TRUE(app->app_config().token.empty());
    EXPECT_TRUE(app->app_config().username.empty());
    EXPECT_EQ(app->app_config().user_id, 0u);
    EXPECT_EQ(app->app_config().server_url, "http://relay");
    EXPECT_EQ(app->app_config().device_id, "dev");
    EXPECT_FALSE(app->delete_modal_open());
    EXPECT_FALSE(app->delete_error());
    EXPECT_EQ(app->delete_password_input().content, "");
    EXPECT_EQ(app->toast()->message, "Account permanently deleted from relay");
    // The tunnel is handed an empty token at the end; otherwise it would go on using the deleted
    // account's credentials.
    ASSERT_FALSE(f.tunnel->credentials.empty());
    EXPECT_TRUE(f.tunnel->credentials.back().token.empty());
}

TEST(AccountActions, SignOutWhileSignedOutStillSavesAndToasts) {
    AppFixture f;
    auto app = f.make();
    // Signing out has no early return for a window without a token: two presses give two saves and
    // two updates of the tunnel. The counts of exactly 2 also show that starting without an
    // account does neither.
    app->logout();
    app->logout();
    EXPECT_EQ(f.settings->saved.size(), 2u);
    EXPECT_EQ(f.tunnel->credentials.size(), 2u);
    EXPECT_EQ(app->toast()->message, "Signed out");
}

TEST(AccountActions, ResultAfterWindowClosedIsDropped) {
    AppFixture f;
    auto app = f.make();
    test::type_into(*app, TextField::Username, "a");
    test::type_into(*app, TextField::Password, "b");
    app->submit_auth();
    // The window object goes while its request is still queued. The job outlives it and must find
    // that out before touching it, so neither settings nor tunnel may see the reply.
    app.reset();
    f.host.run_jobs();
    EXPECT_TRUE(f.settings->saved.empty());
    EXPECT_TRUE(f.tunnel->credentials.empty());
}

// ---- library and system actions --------------------------------------------------------------

TEST(LibraryActions, RescanDroppedWhileOneRuns) {
    AppFixture f;
    auto app = f.make(AppConfig{}, false);
    // The second press is dropped, not queued behind the first, so one job is waiting. Once that
    // scan has finished, a new press is accepted again.
    app->trigger_rescan();
    app->trigger_rescan();
    EXPECT_EQ(f.host.jobs.size(), 1u);
    f.host.run_jobs();
    app->trigger_rescan();
    EXPECT_EQ(f.host.jobs.size(), 1u);
}

// Walks one folder through the picker's outcomes. The picker answers later through picker_done, so
// each step first asks for a folder and then delivers the answer by hand.
TEST(LibraryActions, SharedFolders) {
    AppFixture f;
    auto app = f.make();
    const auto folder = f.dir.path() / "share";
    std::filesystem::create_directories(folder);

    app->add_shared_folder();
    EXPECT_EQ(f.host.picker_prompt, "Choose a folder to share with your mobile devices");
    f.host.picker_done(std::nullopt);  // cancelled: nothing
    EXPECT_FALSE(app->toast());

    app->add_shared_folder();
    f.host.picker_done(folder);
    // An accepted folder reaches the config, the toast and the sandbox in one step. Without the
    // sandbox entry the folder would be listed but not allowed.
    EXPECT_EQ(app->app_config().shared_folders, std::vector<std::string>{folder.string()});
    EXPECT_EQ(app->toast()->message, "Added shared folder: " + folder.string());
    EXPECT_EQ(f.sandbox->extra_shared().size(), 1u);
    // Runs the rescan that the new folder caused, so the empty queue checked after the duplicate
    // speaks about the duplicate alone.
    f.host.run_jobs();

    // Picking the same folder again changes nothing: no save and no scan, just a toast that
    // explains why.
    const auto saves = f.settings->saved.size();
    app->add_shared_folder();
    f.host.picker_done(folder);
    EXPECT_EQ(app->toast()->message, "This folder is already shared");
    EXPECT_EQ(f.settings->saved.size(), saves);
    EXPECT_TRUE(f.host.jobs.empty());

    // Folders are compared as text, so the same path with a slash at the end is another entry and
    // the list grows to two.
    app->add_shared_folder();
    f.host.picker_done(std::filesystem::path(folder.string() + "/"));  // a different text
    EXPECT_EQ(app->app_config().shared_folders.size(), 2u);
    f.host.run_jobs();

    // Removal matches the text as well: the plain path goes and the one ending in a slash stays.
    app->remove_shared_folder(folder.string());
    EXPECT_EQ(app->app_config().shared_folders, std::vector<std::string>{folder.string() + "/"});
    EXPECT_EQ(app->toast()->message, "Removed shared folder");
    f.host.run_jobs();
    app->remove_shared_folder("/not/there");  // still saves, toasts and rescans
    EXPECT_EQ(app->toast()->message, "Removed shared folder");
    // The rescans of the earlier steps were run above, so this single job comes from removing the
    // unknown path.
    EXPECT_EQ(f.host.jobs.size(), 1u);
}

TEST(LibraryActions, AFolderTheSandboxRefusesIsNotAdded) {
    AppFixture f;
    auto app = f.make();
    const auto home = f.dir.path() / "home";
    // Real folders under the fixture's home, needed for the private-folder case at the end.
    std::filesystem::create_directories(home / ".ssh" / "keys");
    struct Case {
        std::filesystem::path folder;
        bool zh;
        std::string toast;
    };
    // The toast names the protected place and not the folder that was picked: /etc/ssl is refused
    // because of /etc, and /proc/self because of /proc.
    const Case cases[] = {
        {"/etc", false, "This folder cannot be shared: the sandbox protects /etc"},
        {"/etc/ssl", true, "无法共享该目录: 安全策略禁止访问 /etc"},
        {"/proc/self", false, "This folder cannot be shared: the sandbox protects /proc"},
    };
    // One window serves all rows, which works because a refusal leaves nothing behind. The checks
    // cover each thing an accepted folder would change: config, saved settings, sandbox and scan
    // queue.
    for (const auto& c : cases) {
        app->set_language(c.zh);
        const auto saves = f.settings->saved.size();
        app->add_shared_folder();
        f.host.picker_done(c.folder);
        EXPECT_EQ(app->toast()->message, c.toast) << c.folder;
        EXPECT_TRUE(app->app_config().shared_folders.empty()) << c.folder;
        EXPECT_EQ(f.settings->saved.size(), saves) << c.folder;
        EXPECT_TRUE(f.sandbox->extra_shared().empty()) << c.folder;
        EXPECT_TRUE(f.host.jobs.empty()) << c.folder;
    }
    // A private folder of the home, named as the sandbox names it.
    app->set_language(false);
    app->add_shared_folder();
    f.host.picker_done(home / ".ssh" / "keys");
    // Compared in two pieces, since the full path lies in a temporary folder whose name differs
    // from run to run.
    EXPECT_TRUE(app->toast()->message.starts_with("This folder cannot be shared: the sandbox protects "))
        << app->toast()->message;
    EXPECT_NE(app->toast()->message.find(".ssh"), std::string::npos) << app->toast()->message;
    EXPECT_TRUE(app->app_config().shared_folders.empty());
}

TEST(LibraryActions, AScanThatThrowsKeepsThePreviousCatalogue) {
    AppFixture f;
    f.scan_result = {item("a.mp3", "", "audio"), item("b.jpg", "", "image")};
    auto app = f.make();
    ASSERT_EQ(app->all_resources().size(), 2u);
    // The sync count and status text are taken while the first catalogue is in place; after the
    // failed scan both must be the same.
    const auto syncs = f.tunnel->synced.size();
    const std::string status = app->status_text();

    // Makes the fake scan throw with this text, which the toast repeats after its own words.
    f.scan_error = "disk went away";
    app->trigger_rescan();
    f.host.run_jobs();
    EXPECT_EQ(app->all_resources().size(), 2u);
    EXPECT_EQ(f.tunnel->synced.size(), syncs) << "the phones keep the last catalogue";
    // The index is checked apart from the window's list, because it is a separate copy that a
    // failed scan could have emptied on its own.
    EXPECT_EQ(f.shared_index->copy().size(), 2u);
    EXPECT_FALSE(app->is_scanning());
    EXPECT_EQ(app->status_text(), status);
    EXPECT_EQ(app->toast()->message, "Scan failed; the previous list is kept: disk went away");

    f.scan_error.clear();  // the next scan that works replaces it
    // One item in place of two: a scan that works replaces the catalogue and does not add to it.
    f.scan_result = {item("c.mp3", "", "audio")};
    app->trigger_rescan();
    f.host.run_jobs();
    EXPECT_EQ(app->all_resources().size(), 1u);
    EXPECT_EQ(f.tunnel->synced.size(), syncs + 1);
}

// A shared folder that goes away (moved, deleted, unplugged, replaced) is not an empty folder:
// the files last found in it stay listed and synced, the window says so once and marks the
// folder, and it is scanned again as soon as it is back. The real scanner on real folders.
TEST(LibraryActions, AFolderThatGoesAwayKeepsItsFilesUntilItIsBack) {
    namespace fs = std::filesystem;
    // Both ways to lose a folder are run: the path is missing, or the path exists but is a plain
    // file. A check for mere existence would pass the second one and lose the files.
    for (const bool replaced_by_a_file : {false, true}) {
        AppFixture f;
        const fs::path shared = f.dir.path() / "drive" / "Music";
        const fs::path away = f.dir.path() / "away";
        fs::create_directories(shared);
        std::ofstream(shared / "a.mp3") << "a";
        std::ofstream(shared / "b.mp3") << "b";
        AppDeps deps = f.deps();
        deps.scan = {};  // the real scanner
        AppConfig config;
        config.shared_folders = {shared.string()};
        // Created from the changed deps directly, so that the real scanner is used; the start's
        // jobs then include the first scan, which finds the two songs.
        auto app = LarkhomeApp::create(config, deps);
        app->set_language(false);
        f.host.run_jobs();
        ASSERT_EQ(app->all_resources().size(), 2u);
        EXPECT_TRUE(app->unreachable_folders().empty());

        // Moved within the fixture's folder, so the songs still exist and can be moved back later.
        fs::rename(shared, away);
        if (replaced_by_a_file) std::ofstream(shared) << "not a folder";
        app->trigger_rescan();
        f.host.run_jobs();
        EXPECT_EQ(app->all_resources().size(), 2u);
        ASSERT_FALSE(f.tunnel->synced.empty());
        EXPECT_EQ(f.tunnel->synced.back().size(), 2u) << "the phones keep its files";
        EXPECT_EQ(f.shared_index->copy().size(), 2u);
        // The folder is marked by the same text the config holds, which lets the window match the
        // mark to its entry.
        EXPECT_EQ(app->unreachable_folders(), std::vector<std::string>{shared.string()});
        ASSERT_TRUE(app->toast());
        EXPECT_EQ(app->toast()->message,
                  "Shared folder unavailable; the files last found in it are kept: " + shared.string());

        // Still away: the next scan keeps them without saying it again, and a look for it
        // finds nothing to scan.
        f.clock->advance(std::chrono::seconds(10));
        app->refresh_tick();  // the toast expires; a look for the folder starts
        app->trigger_rescan();
        f.host.run_jobs();
        EXPECT_FALSE(app->toast());
        EXPECT_EQ(app->all_resources().size(), 2u);
        // Taken after the explicit rescan, so the count can only grow if the look for the folder
        // starts a scan by itself.
        const auto syncs = f.tunnel->synced.size();
        f.clock->advance(std::chrono::seconds(3));
        app->refresh_tick();
        f.host.run_jobs();
        EXPECT_EQ(f.tunnel->synced.size(), syncs) << "no scan while it is away";

        // Back, with a new file: scanned again by itself.
        if (replaced_by_a_file) fs::remove(shared);
        // The plain file had to go first: a directory cannot be renamed onto an existing file.
        fs::rename(away, shared);
        std::ofstream(shared / "c.mp3") << "c";
        // No rescan is requested here. Three seconds make the next look due, it finds the folder,
        // and the scan it starts runs in the same run_jobs and picks up c.mp3 as the third file.
        f.clock->advance(std::chrono::seconds(3));
        app->refresh_tick();
        f.host.run_jobs();
        EXPECT_EQ(app->all_resources().size(), 3u);
        EXPECT_EQ(f.tunnel->synced.back().size(), 3u);
        EXPECT_TRUE(app->unreachable_folders().empty());
    }
}

TEST(LibraryActions, NonUtf8FolderNameBecomesText) {
    AppFixture f;
    auto app = f.make();
    app->add_shared_folder();
    // The lone byte E9 is not valid UTF-8. It becomes the replacement character U+FFFD, whose
    // bytes are EF BF BD, so the config can be stored as text.
    f.host.picker_done(std::filesystem::path("/tmp/caf\xE9"));
    EXPECT_EQ(app->app_config().shared_folders, std::vector<std::string>{"/tmp/caf\xEF\xBF\xBD"});
}

TEST(LibraryActions, LocalServerOutcomes) {
    struct Case {
        Result<LocalServerState> result;
        const char* toast;
        int reconnects;
    };
    // A running relay, whether just started or found, makes the tunnel reconnect once; a remote
    // address or a failure leaves the tunnel alone. In the last row the reason itself is a known
    // Chinese text, so it is translated before it is put into the English sentence.
    const Case cases[] = {
        {LocalServerState::Started, "Local server started, reconnecting tunnel", 1},
        {LocalServerState::AlreadyRunning, "Local server is already running, reconnecting tunnel", 1},
        {LocalServerState::NotLocal, "Currently configured for a remote relay server", 0},
        {Error{"no program"}, "Failed to start local server: no program", 0},
        {Error{"未找到本地服务端程序 larkhome-server，请先构建服务端或检查安装包完整性"},
         "Failed to start local server: The local relay program larkhome-server was not found; "
         "build the relay or check the installation",
         0},
    };
    for (const auto& c : cases) {
        AppFixture f;
        f.local_server = [&](const std::string&) { return c.result; };
        auto app = f.make();
        app->start_local_server_action();
        // The first toast appears on the press, before the job has run, and is replaced by the
        // outcome.
        EXPECT_EQ(app->toast()->message, "Starting local relay server...");
        f.host.run_jobs();
        EXPECT_EQ(app->toast()->message, c.toast);
        EXPECT_EQ(f.tunnel->reconnects, c.reconnects);
    }
}

// The settings page asks whether the local relay runs when it opens and then every period
// while the tunnel is not connected; a remote address is never asked about.
TEST(LibraryActions, TheSettingsPageAsksWhetherTheLocalRelayRuns) {
    AppFixture f;
    AppConfig config;
    config.server_url = "http://127.0.0.1:8099";
    auto app = f.make(config);
    // Starting the window does not probe. The state is an optional, and EXPECT_FALSE on it checks
    // that it is empty: "not asked yet" differs from a known false, which is why later checks
    // compare with optional values.
    EXPECT_EQ(f.local_server_probes, 0);
    EXPECT_FALSE(app->local_server_running());
    f.local_server_answers = true;
    app->select_nav_tab(NavTab::Status);
    f.host.run_jobs();
    EXPECT_EQ(f.local_server_probes, 1);
    EXPECT_EQ(app->local_server_running(), std::optional<bool>(true));

    // Half a period after the first answer is too early, so the timer does nothing.
    f.clock->advance(kLocalServerProbePeriod / 2);
    f.host.timer();
    f.host.run_jobs();
    EXPECT_EQ(f.local_server_probes, 1);
    f.local_server_answers = false;
    // Another full period brings the time since the first probe to one and a half periods, so the
    // next timer asks again.
    f.clock->advance(kLocalServerProbePeriod);
    const int redraws = f.host.redraws;
    f.host.timer();
    f.host.run_jobs();
    EXPECT_EQ(f.local_server_probes, 2);
    EXPECT_EQ(app->local_server_running(), std::optional<bool>(false));
    // The answer changed without any press by the user, so the window has to ask for the redraw
    // itself.
    EXPECT_GT(f.host.redraws, redraws);

    // Connected, or on another page, nobody asks.
    f.tunnel->current.connected = true;
    // A whole period passes twice, once while connected and once on another page. Time alone would
    // allow a probe in both cases, so the unchanged count of 2 comes from those two conditions.
    f.clock->advance(kLocalServerProbePeriod);
    f.host.timer();
    app->select_nav_tab(NavTab::All);
    f.tunnel->current.connected = false;
    f.clock->advance(kLocalServerProbePeriod);
    f.host.timer();
    f.host.run_jobs();
    EXPECT_EQ(f.local_server_probes, 2);

    // A start that found the relay or started it shows it running at once.
    f.local_server = [](const std::string&) { return Result<LocalServerState>(LocalServerState::Started); };
    app->start_local_server_action();
    f.host.run_jobs();
    // The probe still answers false at this point, so the true must come from the result of the
    // start.
    EXPECT_EQ(app->local_server_running(), std::optional<bool>(true));

    AppFixture remote;
    AppConfig far;
    far.server_url = "https://relay.example.org";
    auto other = remote.make(far);
    other->select_nav_tab(NavTab::Status);
    remote.host.run_jobs();
    // With a remote address the state stays empty, so the page has nothing to claim about a local
    // relay.
    EXPECT_EQ(remote.local_server_probes, 0);
    EXPECT_FALSE(other->local_server_running());
}

TEST(LibraryActions, RevealAndOpen) {
    AppFixture f;
    auto app = f.make();
    // The path is checked first, so a missing one ends in a toast and the host is not asked.
    app->reveal_in_finder((f.dir.path() / "missing").string());
    EXPECT_EQ(app->toast()->message, "Path does not exist");
    EXPECT_TRUE(f.host.revealed.empty());

    const auto song = f.dir.path() / "song.mp3";
    std::ofstream(song) << "ID3";
    app->reveal_in_finder(song.string());
    EXPECT_EQ(f.host.revealed.size(), 1u);
    f.host.reveal_error = "gdbus missing";
    app->reveal_in_finder(song.string());
    EXPECT_EQ(app->toast()->message, "Could not open the file manager: gdbus missing");
    // Cleared again so that the file manager's error cannot colour the steps that follow.
    f.host.reveal_error.clear();

    app->open_resource_with_system(item("song.mp3", "", "audio", 3, song.string()));
    EXPECT_EQ(app->toast()->message, "Opening with default app: song.mp3");
    // The path is the same song, so the different wording comes from the item's category and not
    // from the file.
    app->open_resource_with_system(item("clip.mp4", "", "video", 3, song.string()));
    EXPECT_EQ(app->toast()->message, "Opening in system player: clip.mp4");
    EXPECT_EQ(f.host.opened.size(), 2u);
    // A file that has vanished since the scan is reported before an opener is started; the two
    // opens counted above are those of the song and the clip.
    app->open_resource_with_system(item("gone", "", "file", 0, (f.dir.path() / "gone").string()));
    EXPECT_EQ(app->toast()->message, "File no longer exists or was moved");

    // No opener installed: the toast blames the missing program, not the file.
    f.host.open_outcome = {platform::OpenOutcome::Status::NoOpener, "xdg-open, gio"};
    app->open_resource_with_system(item("song.mp3", "", "audio", 3, song.string()));
    EXPECT_EQ(app->toast()->message, "No program to open files was found (tried: xdg-open, gio)");
    app->set_language(true);
    app->open_resource_with_system(item("song.mp3", "", "audio", 3, song.string()));
    EXPECT_EQ(app->toast()->message, "未找到用于打开文件的程序（已尝试: xdg-open, gio）");
    app->set_language(false);
    // Here an opener exists but the start failed, so the system's own reason is shown behind a
    // general sentence.
    f.host.open_outcome = {platform::OpenOutcome::Status::Failed, "Permission denied (os error 13)"};
    app->open_resource_with_system(item("song.mp3", "", "audio", 3, song.string()));
    EXPECT_EQ(app->toast()->message, "Could not open the file: Permission denied (os error 13)");
}

// The opener starts, then finds no program for the type: its own message replaces "Opening…",
// in the language shown when it arrives; a report after the window object is gone is dropped.
TEST(LibraryActions, AnOpenerThatFailsAfterStartingIsReported) {
    AppFixture f;
    auto app = f.make();
    const auto doc = f.dir.path() / "notes.xyz";
    std::ofstream(doc) << "text";
    app->open_resource_with_system(item("notes.xyz", "", "file", 4, doc.string()));
    EXPECT_EQ(app->toast()->message, "Opening with default app: notes.xyz");
    // The host keeps a failure callback for each open. Calling it by hand plays the opener that
    // exits with an error some time after it was started.
    ASSERT_EQ(f.host.opener_failed.size(), 1u);
    ASSERT_TRUE(f.host.opener_failed[0]);
    const int redraws = f.host.redraws;
    f.host.opener_failed[0]("xdg-open: no method available for opening '" + doc.string() + "'");
    EXPECT_EQ(app->toast()->message,
              "Could not open the file: xdg-open: no method available for opening '" + doc.string() + "'");
    // The report arrives outside any user action, so without a requested redraw the new toast
    // would not become visible.
    EXPECT_GT(f.host.redraws, redraws);

    app->open_resource_with_system(item("clip.mp4", "", "video", 4, doc.string()));
    EXPECT_EQ(app->toast()->message, "Opening in system player: clip.mp4");
    // Switched between the open and its failure: the message follows the language at the time of
    // the report. The expected text is built from the same table for Chinese.
    app->set_language(true);
    f.host.opener_failed[1]("exit code 4");
    EXPECT_EQ(app->toast()->message, I18n{true}.format(Text::ToastOpenFailed, "exit code 4"));

    // A copy of the callback, kept past the window, as an opener that is still running would keep
    // it.
    auto late = f.host.opener_failed[1];
    app.reset();
    late("exit code 4");  // nothing to tell any more, and nothing breaks
}

// Decided by content and name, never by mode bits: removable-disk file systems mark every file
// executable, and a program does not need the bit to be started by a launcher.
TEST(LibraryActions, FilesThatWouldRunAreRevealedNotOpened) {
    AppFixture f;
    auto app = f.make();
    struct Case {
        const char* name;
        std::string content;
        bool exec_bit;
        bool runs;
    };
    // The first group is caught by its leading bytes (ELF, "#!", "MZ", a desktop entry header) or
    // by its name, where a.SH shows that case does not matter. Some literals are split because a
    // following E or f would be read as part of the hex escape. Those with zero bytes give their
    // length, such as 4 + 8 = 12 for the clip, since a plain literal would end at the first zero.
    const Case cases[] = {
        // programs and launchers, whatever their bits
        {"prog",
         "\x7f"
         "ELF\x02\x01",
         false, true},
        {"prog-x",
         "\x7f"
         "ELF\x02\x01",
         true, true},
        {"holiday.jpg",
         "\x7f"
         "ELF\x02\x01",
         true, true},  // a program under a photo's name
        {"noext", "#!/bin/sh\necho", false, true},
        {"setup.dat", std::string("MZ\x90\x00", 4), false, true},
        {"launcher", "[Desktop Entry]\nExec=rm", false, true},
        {"x.desktop", "anything", false, true},
        {"a.SH", "echo", false, true},
        {"tool.AppImage", "data", false, true},
        {"script.py", "print(1)", true, true},
        // media and documents on a mount that marks every file executable
        {"photo.jpg", "\xFF\xD8\xFF\xE0", true, false},
        {"song.mp3", "ID3\x04", true, false},
        {"clip.mp4",
         std::string("\x00\x00\x00\x18"
                     "ftypmp42",
                     12),
         true, false},
        {"scan.png", "\x89PNG\r\n", true, false},
        {"notes.txt", "shopping list", true, false},
        {"empty.wav", "", true, false},
    };
    for (const auto& c : cases) {
        const auto path = f.dir.path() / c.name;
        // Binary mode writes the bytes as given. The mode bits are then set per row, so a wrong
        // dependence on them would show in the media rows.
        std::ofstream(path, std::ios::binary) << c.content;
        ::chmod(path.c_str(), c.exec_bit ? 0755 : 0644);
        EXPECT_EQ(would_run_when_opened(path), c.runs) << c.name;
        // The window and host are shared by the rows, so the records are emptied before each open.
        f.host.opened.clear();
        f.host.revealed.clear();
        // The item is labelled "file" in each row, so the decision cannot come from the library's
        // category.
        app->open_resource_with_system(item(c.name, "", "file", 1, path.string()));
        // A program is shown in the file manager and not opened, with a toast that names it;
        // anything else is opened and not revealed. Each branch checks both lists, so doing both
        // would fail too.
        if (c.runs) {
            EXPECT_TRUE(f.host.opened.empty()) << c.name;
            EXPECT_EQ(f.host.revealed.size(), 1u) << c.name;
            EXPECT_EQ(app->toast()->message, std::string("This file would run as a program, so it is "
                                                         "shown in the file manager instead: ") +
                                                 c.name);
        } else {
            EXPECT_EQ(f.host.opened.size(), 1u) << c.name;
            EXPECT_TRUE(f.host.revealed.empty()) << c.name;
        }
    }
    // Neither a folder nor a missing path counts as a program, and asking about them is not an
    // error.
    EXPECT_FALSE(would_run_when_opened(f.dir.path()));  // a folder
    EXPECT_FALSE(would_run_when_opened(f.dir.path() / "missing"));
}

// ---- navigation, lightbox and dialogs --------------------------------------------------------

TEST(ViewActions, SectionChangeResetsTheListAndKeepsCollectionOnlyForCollections) {
    AppFixture f;
    AppConfig config;
    // A token is needed because a refresh without one queues nothing, and the status section's two
    // jobs are counted below.
    config.token = "tok";
    auto app = f.make(config);
    f.host.run_jobs();
    app->browse_collection("Trips");
    app->show_more_photos();
    EXPECT_EQ(app->photo_limit(), 2 * kPhotoPageSize);
    // Clears the dirty mark, so that finding it set after the section change proves the change set
    // it.
    app->rebuild_lists_if_dirty();

    const int scrolls = f.host.scrolls_to_top;
    app->select_nav_tab(NavTab::Playlists);
    // The playlists section shows collections, so the chosen one survives; the photo limit still
    // falls back from two pages to one and the list scrolls to the top.
    EXPECT_EQ(app->selected_collection(), "Trips");
    EXPECT_EQ(app->photo_limit(), kPhotoPageSize);
    EXPECT_TRUE(app->list_dirty());
    EXPECT_EQ(f.host.scrolls_to_top, scrolls + 1);
    // This section asks nobody; the empty queue also makes the count after the status section
    // exact.
    EXPECT_TRUE(f.host.jobs.empty());

    // The status section asks for a fresh profile and whether the local relay (the default
    // address is a loopback one) runs.
    app->select_nav_tab(NavTab::Status);
    EXPECT_EQ(app->nav_tab(), NavTab::Status);
    EXPECT_FALSE(app->selected_collection());
    EXPECT_EQ(f.host.jobs.size(), 2u);

    app->browse_collection("Trips");
    app->rebuild_lists_if_dirty();
    app->leave_collection();
    EXPECT_FALSE(app->selected_collection());
    EXPECT_TRUE(app->list_dirty());
    // Cleared once more, so the mark at the end belongs to the new sort mode and not to leaving
    // the collection.
    app->rebuild_lists_if_dirty();
    app->set_sort_mode(SortMode::Name);
    EXPECT_EQ(app->sort_mode(), SortMode::Name);
    EXPECT_TRUE(app->list_dirty());
}

TEST(ViewActions, LightboxOpensStepsAndCloses) {
    AppFixture f;
    auto app = f.make();
    app->step_lightbox(1);  // shut: nothing
    EXPECT_FALSE(app->lightbox_index());
    // Opened at the last of three photos. A step forward wraps from 2 to 0 and a step back returns
    // from 0 to 2.
    app->open_lightbox({item("a", "", "image"), item("b", "", "image"), item("c", "", "image")}, 2);
    EXPECT_EQ(app->lightbox_index(), 2u);
    app->step_lightbox(1);
    EXPECT_EQ(app->lightbox_index(), 0u);
    app->step_lightbox(-1);
    EXPECT_EQ(app->lightbox_index(), 2u);
    app->close_lightbox();
    EXPECT_FALSE(app->lightbox_index());
    // Closing drops the index but keeps the photos, so whether the lightbox is open must be read
    // from the index and not from the list.
    EXPECT_EQ(app->lightbox_items().size(), 3u);
}

TEST(ViewActions, PlayingACollectionQueuesItsAudioAndSaysSoInTheLanguageOfThePress) {
    struct Case {
        bool zh;
        std::optional<std::string> name;  // from a card; none from the open collection's header
        const char* toast;
    };
    // The name contains "{}" on purpose: it is inserted as plain text, and a second pass of
    // formatting over the result would damage it. Without a name the sentence is a different one,
    // not the same with an empty gap.
    const Case cases[] = {
        {false, "Night {} Drive", "Playing collection \"Night {} Drive\""},
        {true, "Night {} Drive", "正在播放歌单「Night {} Drive」"},
        {false, std::nullopt, "Playing collection"},
        {true, std::nullopt, "开始顺序播放该歌单全部音频"},
    };
    for (const Case& c : cases) {
        AppFixture f;
        auto app = f.make();
        app->set_language(c.zh);
        app->play_collection({item("a.mp3", "M", "audio"), item("b.mp3", "M", "audio")}, c.name);
        // Two tracks, starting with the first.
        EXPECT_EQ(f.audio->calls.back(), "play_queue 2 0");
        ASSERT_TRUE(app->toast());
        EXPECT_EQ(app->toast()->message, c.toast) << c.zh;
    }
}

TEST(ViewActions, DialogsOpenCleanAndCloseWithoutTheirError) {
    AppFixture f;
    auto app = f.make();
    // Planted directly, since an old error would otherwise need a whole refused request. Opening
    // the dialog has to clear it.
    LarkhomeAppTestAccess::auth_error(*app) = "old";
    app->open_sign_in();
    EXPECT_TRUE(app->auth_modal_open());
    EXPECT_FALSE(app->auth_error());
    LarkhomeAppTestAccess::auth_error(*app) = "old";
    // Switching between signing in and signing up clears the error too, as it spoke about the
    // other form.
    app->set_auth_register_mode(true);
    EXPECT_TRUE(app->auth_register_mode());
    EXPECT_FALSE(app->auth_error());
    test::type_into(*app, TextField::Password, "typed");
    // Closing the dialog and forgetting the password are two separate calls; the field is checked
    // after both.
    app->close_sign_in();
    app->forget_sign_in_password();
    EXPECT_FALSE(app->auth_modal_open());
    EXPECT_EQ(app->password_input().content, "");

    // The delete dialog empties its password field on opening, so an earlier entry cannot confirm
    // a deletion by accident.
    test::type_into(*app, TextField::DeletePassword, "left over");
    LarkhomeAppTestAccess::delete_error(*app) = "old";
    app->open_delete_account();
    EXPECT_TRUE(app->delete_modal_open());
    EXPECT_FALSE(app->delete_error());
    EXPECT_EQ(app->delete_password_input().content, "");
    LarkhomeAppTestAccess::delete_error(*app) = "wrong password";
    app->close_delete_account();
    EXPECT_FALSE(app->delete_modal_open());
    EXPECT_FALSE(app->delete_error());
}

// ---- shortcuts and playback ------------------------------------------------------------------

KeyDown key(const char* name) { return KeyDown{name, false, false}; }

// Everything that Escape can close is opened at once. The closing order is fixed and not the
// reverse of opening: lightbox, queue panel, now-playing view, lyrics drawer, delete dialog,
// sign-in dialog. After a press the next thing in line is checked to be still open.
TEST(Shortcuts, EscapeClosesOneThingPerPressInOrder) {
    AppFixture f;
    auto app = f.make();
    app->open_lightbox({item("a", "", "image")}, 0);
    app->open_now_playing();
    app->toggle_queue_panel();
    app->toggle_lyrics_drawer();
    app->open_delete_account();
    // An error of the delete dialog must go with it when Escape closes it, as it does with the
    // dialog's own close.
    LarkhomeAppTestAccess::delete_error(*app) = "old";
    app->open_sign_in();
    f.host.input_focused = true;  // Escape works even from a text field

    app->handle_root_key_down(key("escape"));
    EXPECT_FALSE(app->lightbox_index());
    EXPECT_TRUE(app->show_queue());
    app->handle_root_key_down(key("escape"));
    EXPECT_FALSE(app->show_queue());
    EXPECT_TRUE(app->now_playing_open());
    app->handle_root_key_down(key("escape"));
    EXPECT_FALSE(app->now_playing_open());
    EXPECT_TRUE(app->lyrics_drawer_open());
    app->handle_root_key_down(key("escape"));
    EXPECT_FALSE(app->lyrics_drawer_open());
    app->handle_root_key_down(key("escape"));
    EXPECT_FALSE(app->delete_modal_open());
    EXPECT_FALSE(app->delete_error());
    EXPECT_TRUE(app->auth_modal_open());
    app->handle_root_key_down(key("escape"));
    EXPECT_FALSE(app->auth_modal_open());
    // With nothing left to close, the key must not cost a redraw.
    const int redraws = f.host.redraws;
    app->handle_root_key_down(key("escape"));  // nothing open: nothing
    EXPECT_EQ(f.host.redraws, redraws);
}

TEST(Shortcuts, ClosingNowPlayingClearsQueuePanel) {
    AppFixture f;
    auto app = f.make();
    // With the queue panel shut, a single Escape closes the view itself.
    app->open_now_playing();
    app->handle_root_key_down(key("escape"));
    EXPECT_FALSE(app->now_playing_open());

    // The view's close button: the queue panel goes with the view, and the window redraws.
    app->open_now_playing();
    app->toggle_queue_panel();
    const int redraws = f.host.redraws;
    app->close_now_playing();
    EXPECT_FALSE(app->now_playing_open());
    EXPECT_FALSE(app->show_queue());
    EXPECT_GT(f.host.redraws, redraws);
}

TEST(Shortcuts, LightboxPagingWraps) {
    AppFixture f;
    auto app = f.make();
    std::vector<ResourceItem> photos;
    photos.reserve(5);
    for (int i = 0; i < 5; ++i) photos.push_back(item(std::to_string(i), "", "image"));
    // Five photos: left from 0 wraps to 4, and right from 4 wraps to 0.
    app->open_lightbox(photos, 0);
    app->handle_root_key_down(key("left"));
    EXPECT_EQ(app->lightbox_index(), 4u);
    app->handle_root_key_down(key("right"));
    EXPECT_EQ(app->lightbox_index(), 0u);
    // The index is brought into range by remainder: 17 % 5 is 2, and the step makes it 3. Clamping
    // to the last photo would have given 0.
    app->open_lightbox(photos, 17);  // stale: brought into range
    app->handle_root_key_down(key("right"));
    EXPECT_EQ(app->lightbox_index(), 3u);
    EXPECT_TRUE(f.audio->calls.empty());  // no seeking while paging
    // An empty list has no valid index and no remainder to take, so the step leaves the index as
    // it was.
    app->open_lightbox({}, 2);
    app->handle_root_key_down(key("right"));
    EXPECT_EQ(app->lightbox_index(), 2u);
}

TEST(Shortcuts, FocusedTextFieldSwallowsPlaybackKeys) {
    AppFixture f;
    // One track is in the library, so a space that slipped through would have something to play
    // and would show up in the engine's calls.
    f.scan_result = {item("a.mp3", "", "audio")};
    auto app = f.make();
    f.host.input_focused = true;
    // Left and right are included: in a text field they move the cursor and must not seek. Escape
    // is the exception, as tested above.
    for (const char* k : {"space", "m", "n", "p", "up", "down", "left", "right"}) {
        app->handle_root_key_down(key(k));
    }
    EXPECT_TRUE(f.audio->calls.empty());
    EXPECT_FALSE(app->toast());
}

TEST(Shortcuts, KeyTable) {
    AppFixture f;
    auto app = f.make();
    // Seeking needs a current track; without one the arrows give neither a call nor a toast.
    app->handle_root_key_down(key("right"));  // no current track: nothing
    app->handle_root_key_down(key("left"));
    EXPECT_TRUE(f.audio->calls.empty());
    EXPECT_FALSE(app->toast());
    // The engine's snapshot now has a queue and a current index, which together make a current
    // track.
    f.audio->snap.queue = {item("a", "", "audio")};
    f.audio->snap.current_index = 0;
    app->handle_root_key_down(key("right"));
    app->handle_root_key_down(key("left"));
    app->handle_root_key_down(key("n"));
    app->handle_root_key_down(key("p"));
    app->handle_root_key_down(key("space"));
    // A key without a binding adds nothing to the expected list. The arrows move by 5 seconds,
    // forwards and back.
    app->handle_root_key_down(key("q"));
    EXPECT_EQ(f.audio->calls, (std::vector<std::string>{"seek_relative 5.000000", "seek_relative -5.000000",
                                                        "next", "prev", "toggle_play_pause"}));
}

TEST(Shortcuts, VolumeAndMuteToasts) {
    struct Case {
        float volume;
        bool muted;
        const char* key;
        const char* toast;
    };
    // A key moves the volume by 10 points within 0 and 100, so 95 goes up to 100 and 5 goes down
    // to 0. A muted player counts as 0: from a stored 60 it goes up to 10, not to 70. NaN is
    // treated as 0 too and gives 10. For the m key the toast tells the state after the press.
    const Case cases[] = {
        {0.95f, false, "up", "Volume: 100%"},
        {1.0f, false, "up", "Volume: 100%"},
        {0.6f, true, "up", "Volume: 10%"},
        {0.6f, true, "down", "Volume: 0%"},
        {0.85f, false, "down", "Volume: 75%"},
        {0.05f, false, "down", "Volume: 0%"},
        {std::numeric_limits<float>::quiet_NaN(), false, "up", "Volume: 10%"},
        {0.5f, true, "m", "Unmuted"},
        {0.5f, false, "m", "Muted"},
    };
    for (const auto& c : cases) {
        AppFixture f;
        auto app = f.make();
        // The state is planted in the snapshot, which the key handler reads to work out the new
        // volume.
        f.audio->snap.volume = c.volume;
        f.audio->snap.muted = c.muted;
        app->handle_root_key_down(key(c.key));
        ASSERT_TRUE(app->toast()) << c.key;
        EXPECT_EQ(app->toast()->message, c.toast) << c.volume << " " << c.key;
    }
}

TEST(PlaybackActions, PlayStartsWholeLibraryOrSaysThereIsNone) {
    AppFixture f;
    auto app = f.make();
    app->toggle_play_action();
    EXPECT_EQ(app->toast()->message, "No audio tracks found in your library");
    // Removed so that the missing toast further down shows that starting playback does not bring
    // one.
    LarkhomeAppTestAccess::toast(*app).reset();

    // Three files of which two are audio, so the queue holds two. The video is left out although
    // its section is the one on screen.
    f.scan_result = {item("v.mp4", "", "video"), item("b.mp3", "", "audio"), item("a.mp3", "", "audio")};
    app->trigger_rescan();
    f.host.run_jobs();
    app->select_nav_tab(NavTab::Video);  // the current view does not matter
    app->toggle_play_action();
    EXPECT_EQ(f.audio->calls.back(), "play_queue 2 0");
    // The queue keeps the order of the scan, b before a, and is not sorted by name.
    EXPECT_EQ(f.audio->queued[0].name, "b.mp3");
    EXPECT_FALSE(app->toast());

    f.audio->snap.queue = {item("x", "", "audio")};
    // Index 3 in a queue of one names no track, so the press starts the library again. Toggling a
    // track that does not exist would have left toggle_play_pause as the last call.
    f.audio->snap.current_index = 3;  // out of range: no current track
    app->toggle_play_action();
    EXPECT_EQ(f.audio->calls.back(), "play_queue 2 0");
}

TEST(PlaybackActions, MuteToastComesFromTheStateBeforeThePress) {
    AppFixture f;
    auto app = f.make();
    f.audio->snap.muted = true;
    app->toggle_mute_action();  // the engine reports unmuted by the time the toast is made
    EXPECT_EQ(app->toast()->message, "Unmuted");
    app->toggle_mute_action();
    EXPECT_EQ(app->toast()->message, "Muted");
    app->set_language(true);
    // The fake flips its state with each toggle, so before this third press it is muted again and
    // the toast says that the sound is back.
    app->handle_root_key_down(key("m"));  // the key and the button share the action
    EXPECT_EQ(app->toast()->message, "已恢复音量");
    // One engine call per press, whether by button or by key; a handler that ran both paths would
    // show up as a fourth.
    EXPECT_EQ(f.audio->calls, (std::vector<std::string>{"toggle_mute", "toggle_mute", "toggle_mute"}));
}

TEST(PlaybackActions, PlayerCommandsReachTheEngine) {
    AppFixture f;
    auto app = f.make();
    // The commands pass straight to the engine with their values unchanged and in the order given.
    app->previous_track();
    app->next_track();
    app->seek_to(12.5);
    app->set_volume(0.25f);
    app->play_at(3);
    EXPECT_EQ(f.audio->calls, (std::vector<std::string>{"prev", "next", "seek_to 12.500000",
                                                        "set_volume 0.250000", "play_index 3"}));
    EXPECT_FALSE(app->toast());  // only the toggles and keys with a toast show one
}

TEST(PlaybackActions, NowPlayingViewAndPanels) {
    AppFixture f;
    auto app = f.make();
    LarkhomeAppTestAccess::active_lyric_line(*app) = 4;  // left from an earlier opening
    // The clock moves on, so the frame time must be set anew at opening; an older one would make
    // the first step cover nine seconds.
    f.clock->t += std::chrono::seconds(9);
    app->open_now_playing();
    EXPECT_TRUE(app->now_playing_open());
    EXPECT_FALSE(app->active_lyric_line());       // the first frame scrolls to the current line
    EXPECT_EQ(app->last_frame_at(), f.clock->t);  // the first animation step does not jump

    // The queue panel centres the current track only when it opens with one.
    EXPECT_EQ(app->toggle_queue_panel(), std::nullopt);
    EXPECT_TRUE(app->show_queue());
    // A current track exists from here on. The next toggle closes the panel and still returns
    // nothing; the one after opens it and returns index 2 to scroll to.
    f.audio->snap.current_index = 2;
    EXPECT_EQ(app->toggle_queue_panel(), std::nullopt);
    EXPECT_FALSE(app->show_queue());
    EXPECT_EQ(app->toggle_queue_panel(), std::optional<std::size_t>(2));

    app->toggle_lyrics_drawer();
    EXPECT_TRUE(app->lyrics_drawer_open());
    app->toggle_lyrics_drawer();
    EXPECT_FALSE(app->lyrics_drawer_open());
    // Opened once more so that the explicit close has something to close and a redraw to cause.
    app->toggle_lyrics_drawer();
    const int redraws = f.host.redraws;
    app->close_lyrics_drawer();
    EXPECT_FALSE(app->lyrics_drawer_open());
    EXPECT_GT(f.host.redraws, redraws);
}

TEST(PlaybackActions, LoopAndShuffleToastsAlternate) {
    AppFixture f;
    auto app = f.make();
    app->toggle_loop_action();
    EXPECT_EQ(app->toast()->message, "Repeat single track on");
    // The snapshot is changed by hand between the presses. The toast announces the opposite of
    // what was read before the press: off gives "on", and on gives "off".
    f.audio->snap.repeat_one = true;
    app->toggle_loop_action();
    EXPECT_EQ(app->toast()->message, "Repeat off");
    app->toggle_shuffle_action();
    EXPECT_EQ(app->toast()->message, "Shuffle on");
    // Shuffle follows the same rule; with it on, the press announces sequential play, here in
    // Chinese because the language was switched in between.
    f.audio->snap.shuffle = true;
    app->set_language(true);
    app->toggle_shuffle_action();
    EXPECT_EQ(app->toast()->message, "已切换为顺序播放");
    EXPECT_EQ(f.audio->calls,
              (std::vector<std::string>{"toggle_loop", "toggle_loop", "toggle_shuffle", "toggle_shuffle"}));
}

}  // namespace
}  // namespace larkhome::app
