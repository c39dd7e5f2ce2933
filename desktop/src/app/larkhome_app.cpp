/*
 * Sets up the window object and keeps it current. create builds the state, connects the text
 * fields and starts the timer; each tick then compares the audio revision, tunnel values and
 * upload count with the ones last seen, and acts only on differences. Search and language changes
 * update the stored state and ask for a redraw, while the lists are merely marked dirty for a
 * later rebuild. Two free functions work out texts and numbers for toasts.
 */
#include "app/larkhome_app.h"

#include "larkhome/common/utf8.h"
#include "scanner.h"

#include <cmath>

namespace larkhome::app {

namespace {

std::shared_ptr<const ResourceView> empty_list() { return std::make_shared<const ResourceView>(); }

// Reduces the tunnel's stats to the values worth a redraw; a change in any other field leaves the
// results equal, so the tick ignores it.
SeenTunnelStats seen_of(const tunnel::TunnelStats& stats) {
    return {stats.connected, stats.status == tunnel::kStatusAuthExpired, stats.message, stats.last_error,
            stats.latency_ms};
}

std::string placeholder(bool zh, Text id) { return std::string(I18n{zh}.text(id)); }

}  // namespace

// The placeholders read app_config_, not the moved-from config. That works because app_config_ is
// declared before the inputs in the class, and members are initialised in declaration order.
LarkhomeApp::LarkhomeApp(Private, AppConfig config, AppDeps deps)
    : app_config_(std::move(config)),
      search_input_(placeholder(is_zh_setting(app_config_.language), Text::SearchPlaceholder), "", false),
      username_input_(placeholder(is_zh_setting(app_config_.language), Text::UsernamePlaceholder),
                      app_config_.username, false),
      password_input_(placeholder(is_zh_setting(app_config_.language), Text::PasswordPlaceholder), "", true),
      nickname_input_(placeholder(is_zh_setting(app_config_.language), Text::NicknamePlaceholder), "", false),
      delete_password_input_(placeholder(is_zh_setting(app_config_.language), Text::PasswordPlaceholder), "",
                             true),
      deps_(std::move(deps)) {
    if (!deps_.scan) {
        deps_.scan = [folders = deps_.folders](const std::vector<std::string>& roots, std::uint64_t user_id,
                                               const std::string& device_id,
                                               std::chrono::nanoseconds budget) {
            return scanner::scan_folders(roots, user_id, device_id, budget, folders);
        };
    }
    cached_stats_ = seen_of(deps_.tunnel->stats());
    // Taking the current count as the baseline keeps uploads made before the window existed from
    // raising a toast at the first tick.
    seen_upload_count_ = deps_.tunnel->upload_count();
    status_text_ = std::string(i18n().text(Text::StatusPreparing));
    filtered_cache_ = empty_list();
    audio_cache_ = empty_list();
    image_cache_ = empty_list();
    last_frame_at_ = now();
}

// The callbacks and the timer are set up here, not in the constructor, because weak_from_this
// yields nothing until a shared_ptr owns the object. The callbacks hold weak pointers: the inputs
// are members, so a strong one would make the object keep itself alive.
std::shared_ptr<LarkhomeApp> LarkhomeApp::create(AppConfig config, AppDeps deps) {
    auto app = std::make_shared<LarkhomeApp>(Private{}, std::move(config), std::move(deps));
    std::weak_ptr<LarkhomeApp> weak = app;
    app->search_input_.with_on_change([weak](const std::string& text) {
        if (auto self = weak.lock()) self->on_search_changed(text);
    });
    app->password_input_.with_on_submit([weak](const std::string&) {
        if (auto self = weak.lock()) self->submit_auth();
    });
    app->delete_password_input_.with_on_submit([weak](const std::string&) {
        if (auto self = weak.lock()) self->submit_delete_account();
    });
    app->start_refresh_loop();
    // The tick asks for the profile only when the connection comes up, so a tunnel connected
    // before construction would not trigger it.
    if (!app->app_config_.token.empty()) app->refresh_user_profile();
    app->trigger_rescan();
    return app;
}

TextInputModel& LarkhomeApp::text_field(TextField field) {
    switch (field) {
        case TextField::Search: return search_input_;
        case TextField::Username: return username_input_;
        case TextField::Password: return password_input_;
        case TextField::Nickname: return nickname_input_;
        case TextField::DeletePassword: return delete_password_input_;
    }
    return search_input_;  // not reached: every field is listed above
}

void LarkhomeApp::save_settings() {
    // A failed save is ignored: memory keeps the new values and the next save writes them.
    (void)deps_.settings->save(app_config_);
}

// Replaces the toast on show and restarts its age, without a redraw; show_toast adds that.
void LarkhomeApp::set_toast_now(std::string message) { toast_ = Toast{std::move(message), now()}; }

void LarkhomeApp::show_toast(std::string message) {
    set_toast_now(std::move(message));
    redraw();
}

std::string LarkhomeApp::indexed_status() const {
    return i18n().format(Text::StatusIndexed, std::to_string(all_resources_.size()));
}

void LarkhomeApp::apply_placeholders() {
    const I18n t = i18n();
    search_input_.placeholder = t.text(Text::SearchPlaceholder);
    username_input_.placeholder = t.text(Text::UsernamePlaceholder);
    password_input_.placeholder = t.text(Text::PasswordPlaceholder);
    nickname_input_.placeholder = t.text(Text::NicknamePlaceholder);
    delete_password_input_.placeholder = t.text(Text::PasswordPlaceholder);
}

void LarkhomeApp::set_language(bool zh) {
    if (i18n().zh == zh) return;
    app_config_.language = zh ? "zh" : "en";
    save_settings();
    apply_placeholders();
    // The status line is stored as finished text, so it has to be made again in the new language.
    status_text_ = is_scanning_ ? std::string(i18n().text(Text::StatusScanning)) : indexed_status();
    redraw();
}

void LarkhomeApp::on_search_changed(const std::string& text) {
    search_query_ = std::string(utf8::trim(text));
    // The query only marks the lists as stale, so filtering waits for rebuild_lists_if_dirty.
    list_dirty_ = true;
    host().scroll_list_to_top();
    redraw();
}

void LarkhomeApp::start_refresh_loop() {
    std::weak_ptr<LarkhomeApp> weak = weak_from_this();
    host().start_timer(kRefreshPeriod, [weak] {
        auto self = weak.lock();
        // The timer does not keep the window object alive; once it is gone, the callback returns
        // false without touching it.
        if (!self) return false;
        self->refresh_tick();
        return true;
    });
}

void LarkhomeApp::refresh_tick() {
    bool changed = false;

    const std::uint64_t revision = audio_engine().revision();
    if (revision != seen_audio_revision_) {
        seen_audio_revision_ = revision;
        changed = true;
    }

    const SeenTunnelStats stats = seen_of(tunnel_handle().stats());
    // The old flags are read before cached_stats_ is overwritten, so the checks below fire once on
    // the change from false to true and not at every tick while the state lasts.
    const bool was_connected = cached_stats_.connected;
    const bool was_auth_expired = cached_stats_.auth_expired;
    if (stats != cached_stats_) {
        cached_stats_ = stats;
        changed = true;
    }
    if (!was_connected && stats.connected && !app_config_.token.empty()) refresh_user_profile();
    // A refused tunnel token: the profile route tells an expired login from a deleted account.
    if (!was_auth_expired && stats.auth_expired && !app_config_.token.empty()) refresh_user_profile();
    // The page that offers to start the local relay keeps asking whether it runs.
    if (nav_tab_ == NavTab::Status && !stats.connected &&
        now() - local_server_probed_at_ >= kLocalServerProbePeriod)
        probe_local_server();

    const std::uint64_t uploads = tunnel_handle().upload_count();
    // Several uploads between two ticks make one difference, hence at most one toast and one
    // rescan request. The rescan is requested even when no path is left to take.
    if (uploads != seen_upload_count_) {
        seen_upload_count_ = uploads;
        if (auto path = tunnel_handle().take_last_upload_path()) {
            show_toast(i18n().format(Text::ToastUploadSaved, upload_file_name(*path)));
        }
        trigger_rescan();
    }

    watch_unreachable_roots();

    // A toast aged exactly 3000 ms stays; it goes at the first tick after that. Its removal
    // redraws by itself, so the other branch is needed only for changes without it.
    if (toast_ && now() - toast_->shown_at > kToastLifetime) {
        toast_.reset();
        redraw();
    } else if (changed) {
        redraw();
    }
}

std::string upload_file_name(const std::string& path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    // With trailing slashes cut, "/in/a.txt/" gives "a.txt". A lone "/" is kept by the loop,
    // leaves an empty last part and ends as "file".
    const auto slash = p.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || !utf8::is_valid(last)) return "file";
    return std::string(last);
}

std::int32_t volume_toast_percent(float volume, bool muted, float step) {
    // Muted counts as level 0: volume 0.8 muted with step 0.05 gives 5, and unmuted gives 85.
    float base = muted ? 0.0f : volume;
    // NaN would pass through clamp, and converting it to an integer is undefined, so non-finite
    // inputs become 0 first.
    if (!std::isfinite(base)) base = 0.0f;
    if (!std::isfinite(step)) step = 0.0f;
    // Steps stop at the ends: 0.98 plus 0.05 shows 100, not 103.
    const float level = std::clamp(base + step, 0.0f, 1.0f);
    return static_cast<std::int32_t>(std::round(level * 100.0f));
}

}  // namespace larkhome::app
