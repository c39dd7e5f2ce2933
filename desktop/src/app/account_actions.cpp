// LarkhomeApp's account actions: sign in or create an account, refresh the profile, delete the
// account, sign out. Requests run as background jobs; every result carries the account
// generation of its start and is dropped when the account changed meanwhile.
#include "app/app_jobs.h"

#include "larkhome/common/account_rules.h"
#include "larkhome/common/log.h"
#include "larkhome/common/relay_texts.h"
#include "larkhome/common/utf8.h"

namespace larkhome::app {

namespace {

// Wipes only the five fields that identify the account. server_url, device_id and device_name
// stay, so credentials built afterwards still name the relay and this device, with an empty token.
// The change is in memory until the caller runs save_settings.
void clear_account(AppConfig& config) {
    config.token.clear();
    config.username.clear();
    config.nickname.clear();
    config.account_uid.clear();
    config.user_id = 0;
}

// Reads the settings as they stand at the call, so callers change them first: after clear_account
// the tunnel gets an empty token, after a sign-in the new one.
tunnel::Credentials credentials_of(const AppConfig& config) {
    return {config.server_url, config.token, config.device_id, config.device_name};
}

// The texts below name these numbers.
static_assert(account_rules::kMinPasswordChars == 6 && account_rules::kMaxPasswordChars == 64 &&
              account_rules::kMaxPasswordBytes == 72);

// Why the relay would refuse this new account, in the window's language; none when it would not.
std::optional<std::string> new_account_refusal(const I18n& t, std::string_view username,
                                               std::string_view password) {
    using account_rules::Fault;
    // The username is judged before the password, so when both are bad only the username's text is
    // shown. Every fault other than a control character gets the length text with both limits
    // filled in.
    switch (account_rules::check_username(username)) {
        case Fault::None: break;
        case Fault::ControlChar: return std::string(t.text(Text::AuthUsernameControlChar));
        default:
            return fill(t.text(Text::AuthUsernameLength), {std::to_string(account_rules::kMinUsernameChars),
                                                           std::to_string(account_rules::kMaxUsernameChars)});
    }
    // Characters and bytes are limited separately: 30 characters of three bytes each are within 64
    // characters but make 90 bytes, over the limit of 72. Without a default case a compiler can
    // warn when Fault gains a value that has no text here.
    switch (account_rules::check_password(password)) {
        case Fault::None: return std::nullopt;
        case Fault::TooShort: return std::string(t.text(Text::AuthPasswordTooShort));
        case Fault::TooLong: return std::string(t.text(Text::AuthPasswordTooLong));
        case Fault::TooManyBytes: return std::string(t.text(Text::AuthPasswordTooManyBytes));
        case Fault::ControlChar: return std::string(t.text(Text::AuthPasswordHasNul));
    }
    // Reached only for a value outside the cases above, which then counts as no refusal.
    return std::nullopt;
}

}  // namespace

// Copies the inputs on the UI thread, checks them, then hands the blocking call to run_job. The
// second lambda applies the reply back on the UI thread, and only if the window object still
// lives.
void LarkhomeApp::submit_auth() {
    if (auth_busy_) return;
    // An empty address falls back to the default relay. A successful sign-in stores this base, so
    // the default then becomes the saved server_url.
    std::string base = account::normalize_base(app_config_.server_url);
    if (base.empty()) base = config::DEFAULT_SERVER_URL;
    // Names are trimmed but the password is taken exactly as typed. A username of blanks therefore
    // counts as missing, while a password of blanks passes the check below.
    const std::string username(utf8::trim(username_input_.content));
    const std::string password = password_input_.content;
    const std::string nickname(utf8::trim(nickname_input_.content));
    const bool register_mode = auth_register_mode_;

    if (username.empty() || password.empty()) {
        auth_error_ = std::string(i18n().text(Text::AuthMissingInput));
        redraw();
        return;
    }
    // The relay's rules for a new account, told in the window's words rather than the relay's
    // validator sentence.
    if (register_mode) {
        // Sign-in skips these rules, so an existing account whose password falls outside them can
        // still reach the relay.
        if (auto refusal = new_account_refusal(i18n(), username, password)) {
            auth_error_ = std::move(refusal);
            redraw();
            return;
        }
    }
    // Set only after the input checks, whose early returns would otherwise leave it stuck. From
    // here the apply step clears it, and guarded turns an exception into an ordinary error so that
    // step still gets a result.
    auth_busy_ = true;
    auth_error_.reset();
    redraw();

    const std::uint64_t generation = account_generation_;
    // The job works on its own copies of these and of the inputs, because the window object may be
    // gone while it runs.
    auto api = deps_.account;
    auto start_local = deps_.start_local_server;
    run_job<Result<account::AuthResponse>>(
        [api, start_local, base, username, password, nickname, register_mode] {
            return guarded<Result<account::AuthResponse>>([&] {
                // A fresh install signs in against its own relay, which nothing has started yet
                // (the tunnel waits for a token). A start that fails shows up as the call's own
                // "unreachable" text.
                if (start_local) (void)start_local(base);
                return register_mode ? api->register_account(base, username, password, nickname)
                                     : api->login(base, username, password);
            });
        },
        [base, generation](LarkhomeApp& app, Result<account::AuthResponse> result) {
            // Cleared before the generation check: a dropped reply must still free the flag, or no
            // later sign-in could start.
            app.auth_busy_ = false;
            if (generation != app.account_generation_) {
                app.redraw();  // the account changed while this ran: the reply no longer applies
                return;
            }
            // A failure leaves the settings, the generation and the typed password untouched, so
            // an account already signed in stays as it was.
            if (!result.ok()) {
                app.auth_error_ = app.i18n().known_text(result.error());
                app.redraw();
                return;
            }
            AppConfig& c = app.app_config_;
            // The address is stored together with the token it issued, since later profile and
            // delete calls read both from the settings.
            c.server_url = base;
            c.token = result->token;
            c.account_uid = result->user.account_uid;
            c.username = result->user.username;
            c.nickname = result->user.nickname;
            c.user_id = result->user.id;
            app.save_settings();
            app.password_input_.clear();
            // Must follow the assignments above, because credentials_of reads the same settings
            // object through c.
            app.tunnel_handle().update_credentials(credentials_of(c));
            // Makes replies still under way for the previous account stale. A profile refresh
            // started at generation 4 finds 5 and cannot write the old nickname over the new one.
            ++app.account_generation_;
            app.auth_modal_open_ = false;
            const std::string& name = c.nickname.empty() ? c.username : c.nickname;
            app.set_toast_now(app.i18n().format(Text::ToastWelcome, name));
            app.trigger_rescan();
            app.redraw();
        });
}

// Does nothing without a token or while an earlier refresh runs. Failures never reach the user as
// an error text, except that a deleted account leads to the sign-in dialog.
void LarkhomeApp::refresh_user_profile() {
    if (utf8::trim(app_config_.token).empty() || profile_busy_) return;
    profile_busy_ = true;
    const std::string base = app_config_.server_url;
    const std::string token = app_config_.token;
    const std::uint64_t generation = account_generation_;
    auto api = deps_.account;
    run_job<Result<account::AuthUser>>(
        [api, base, token] {
            return guarded<Result<account::AuthUser>>([&] { return api->fetch_profile(base, token); });
        },
        [generation](LarkhomeApp& app, Result<account::AuthUser> result) {
            app.profile_busy_ = false;
            // Guards the error branch as well: a late "account gone" reply for an old token must
            // not sign out the account that replaced it.
            if (generation == app.account_generation_) {
                if (result.ok()) {
                    app.app_config_.nickname = result->nickname;
                    // A reply without the uid leaves the stored one in place, whereas the nickname
                    // is overwritten even by an empty value.
                    if (!utf8::trim(result->account_uid).empty()) {
                        app.app_config_.account_uid = result->account_uid;
                    }
                    app.save_settings();
                } else if (result.error() == relay_text::kAccountGone) {
                    // Only this exact relay text ends the session. Other errors, such as an
                    // unreachable server, are logged and keep the user signed in.
                    app.forget_gone_account();
                } else {
                    log::target("larkhome_tovu::app")->warn("⚠️ 刷新用户资料失败: {}", result.error());
                }
            }
            app.redraw();
        });
}

// Sends the password along with the token, and keeps the local account until the relay has
// confirmed the deletion.
void LarkhomeApp::submit_delete_account() {
    if (delete_busy_) return;
    const std::string password = delete_password_input_.content;
    if (password.empty()) {
        delete_error_ = std::string(i18n().text(Text::DeleteMissingPassword));
        redraw();
        return;
    }
    const std::string base = app_config_.server_url;
    const std::string token = app_config_.token;
    delete_busy_ = true;
    delete_error_.reset();
    redraw();

    const std::uint64_t generation = account_generation_;
    auto api = deps_.account;
    run_job<Result<void>>(
        [api, base, token, password] {
            return guarded<Result<void>>([&] { return api->delete_account(base, token, password); });
        },
        [generation](LarkhomeApp& app, const Result<void>& result) {
            app.delete_busy_ = false;
            // After a sign-out or account switch in the meantime, even a successful deletion must
            // not clear the settings, which may now hold another account.
            if (generation != app.account_generation_) {
                app.redraw();
                return;
            }
            if (!result.ok()) {
                app.delete_error_ = app.i18n().known_text(result.error());
                app.redraw();
                return;
            }
            clear_account(app.app_config_);
            app.save_settings();
            app.tunnel_handle().update_credentials(credentials_of(app.app_config_));
            ++app.account_generation_;
            app.delete_password_input_.clear();
            app.delete_modal_open_ = false;
            app.delete_error_.reset();
            app.show_toast(std::string(app.i18n().text(Text::ToastAccountDeleted)));
        });
}

// Signs out locally, like logout, but opens the sign-in dialog. The caller must have checked the
// generation first, and redraws afterwards.
void LarkhomeApp::forget_gone_account() {
    // Logged first because clear_account erases the username.
    log::target("larkhome_tovu::app")->warn("⚠️ 账号已不存在，已退出: {}", app_config_.username);
    clear_account(app_config_);
    save_settings();
    tunnel_handle().update_credentials(credentials_of(app_config_));
    ++account_generation_;
    // Offer the way back in, saying why: a stored token of a deleted account can never work again.
    auth_register_mode_ = false;
    auth_modal_open_ = true;
    auth_error_ = std::string(i18n().text(Text::AuthAccountGone));
}

// Purely local, with no request to the relay. Requests under way are not cancelled; the new
// generation makes their replies be dropped, and those replies still reset their own busy flags.
void LarkhomeApp::logout() {
    clear_account(app_config_);
    save_settings();
    tunnel_handle().update_credentials(credentials_of(app_config_));
    ++account_generation_;
    show_toast(std::string(i18n().text(Text::ToastSignedOut)));
}

}  // namespace larkhome::app
