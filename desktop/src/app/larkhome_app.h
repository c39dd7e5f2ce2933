#pragma once
// LarkhomeApp: the main window's state and actions, without widgets. It lives on the UI thread;
// the views read its state and change it only by calling its actions, so each rule of the window
// is written here once. Everything outside it
// (toolkit, tunnel, playback engine, clock, settings file, relay account routes, local relay
// launcher, folder scanner) is reached through AppDeps, so each action is testable with fakes.
#include "account/account_client.h"
#include "app/host.h"
#include "app/i18n.h"
#include "app/nav.h"
#include "app/resource_filter.h"
#include "app/text_input_model.h"
#include "config.h"
#include "local_server.h"
#include "platform/system.h"
#include "sandbox.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkhome::app {

inline constexpr std::chrono::milliseconds kRefreshPeriod{180};
inline constexpr std::chrono::milliseconds kToastLifetime{3000};  // kept at exactly this age
inline constexpr std::chrono::seconds kScanBudget{45};
inline constexpr std::uint32_t kPhotoPageSize = 120;

// Blocking start of the local relay for a server address: what was found or done, or an error
// text. Runs off the UI thread.
using LocalServerStarter = std::function<Result<LocalServerState>(const std::string& server_url)>;

// Blocking question whether the local relay of a loopback address answers. Runs off the UI thread.
using LocalServerProbe = std::function<bool(const std::string& server_url)>;
// How often the settings page asks again while the tunnel is not connected.
inline constexpr std::chrono::seconds kLocalServerProbePeriod{2};

// Blocking scan of the roots within the budget. Runs off the UI thread; may throw, which keeps
// the catalogue of the last scan.
using LibraryScanner =
    std::function<std::vector<ResourceItem>(const std::vector<std::string>& roots, std::uint64_t user_id,
                                            const std::string& device_id, std::chrono::nanoseconds budget)>;

// Everything the window object is built from besides the settings. The host must outlive the
// window object; the rest is shared.
struct AppDeps {
    AppHost* host = nullptr;
    std::shared_ptr<TunnelPort> tunnel;
    std::shared_ptr<PlaybackPort> audio;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<account::AccountApi> account;
    std::shared_ptr<SandboxManager> sandbox;
    std::shared_ptr<tunnel::SharedIndex> shared_index;
    LocalServerStarter start_local_server;
    LocalServerProbe local_server_answers;  // empty: a connection to the address's port
    LibraryScanner scan;                    // empty: the real scanner
    platform::Folders folders = platform::Folders::system();
};

// The five text fields of the window.
enum class TextField : std::uint8_t { Search, Username, Password, Nickname, DeletePassword };

// A toast and when it was shown.
struct Toast {
    std::string message;
    Clock::TimePoint shown_at;
};

// The tunnel values whose change redraws the window.
struct SeenTunnelStats {
    bool connected = false;
    bool auth_expired = false;  // the relay refused the tunnel's login token
    std::string message;
    std::string last_error;
    std::uint64_t latency_ms = 0;
    bool operator==(const SeenTunnelStats&) const = default;
};

class LarkhomeApp : public std::enable_shared_from_this<LarkhomeApp> {
public:
    // Builds the state, starts the refresh loop, refreshes the profile when a token is stored
    // and starts the first scan. UI thread.
    static std::shared_ptr<LarkhomeApp> create(AppConfig config, AppDeps deps);

    LarkhomeApp(const LarkhomeApp&) = delete;
    LarkhomeApp& operator=(const LarkhomeApp&) = delete;

    // ---- the settings, the account requests and the text fields: read-only outside ---------
    const AppConfig& app_config() const { return app_config_; }
    const std::optional<std::string>& auth_error() const { return auth_error_; }
    const std::optional<std::string>& delete_error() const { return delete_error_; }
    // A sign-in, profile or deletion request is on its way.
    bool auth_busy() const { return auth_busy_; }
    bool profile_busy() const { return profile_busy_; }
    bool delete_busy() const { return delete_busy_; }
    const TextInputModel& search_input() const { return search_input_; }
    const TextInputModel& username_input() const { return username_input_; }
    const TextInputModel& password_input() const { return password_input_; }
    const TextInputModel& nickname_input() const { return nickname_input_; }
    const TextInputModel& delete_password_input() const { return delete_password_input_; }
    // The model the text field widget of `field` edits: typing, the caret and the input method
    // follow the model's own rules; everything else that changes a field is an action here.
    TextInputModel& text_field(TextField field);

    // ---- the library, the lists, the lightbox and the toast: read-only outside this object ---
    const ResourceList& all_resources() const { return all_resources_; }  // last scan, scan order
    const std::string& status_text() const { return status_text_; }       // library status line
    // Never null; shared and read-only, so a view may hold one while the next is built.
    const std::shared_ptr<const ResourceView>& filtered_cache() const { return filtered_cache_; }
    const std::shared_ptr<const ResourceView>& audio_cache() const { return audio_cache_; }
    const std::shared_ptr<const ResourceView>& image_cache() const { return image_cache_; }
    const NavCounts& nav_counts() const { return nav_counts_; }
    NavTab nav_tab() const { return nav_tab_; }
    SortMode sort_mode() const { return sort_mode_; }
    const std::optional<std::string>& selected_collection() const { return selected_collection_; }
    const std::string& search_query() const { return search_query_; }  // trimmed
    std::uint32_t photo_limit() const { return photo_limit_; }
    bool is_scanning() const { return is_scanning_; }
    // The shared folders (as the settings list them) that could not be opened at the last scan:
    // the files last found in them stay listed until they can be scanned again.
    const std::vector<std::string>& unreachable_folders() const { return unreachable_folders_; }
    // The lists are rebuilt before the next frame.
    bool list_dirty() const { return list_dirty_; }
    const std::vector<ResourceItem>& lightbox_items() const { return lightbox_items_; }
    std::optional<std::size_t> lightbox_index() const { return lightbox_index_; }
    const std::optional<Toast>& toast() const { return toast_; }
    const SeenTunnelStats& cached_stats() const { return cached_stats_; }
    // Whether the local relay answered when last asked: none before the first answer and for an
    // address that is not a loopback one. Asked while the settings page is shown.
    std::optional<bool> local_server_running() const { return local_server_running_; }
    // The record player's angles in degrees and the lyric line the now-playing view follows.
    float vinyl_angle() const { return vinyl_angle_; }
    float tonearm_angle() const { return tonearm_angle_; }
    std::optional<std::size_t> active_lyric_line() const { return active_lyric_line_; }
    // When the last frame's animation step ran, and the tunnel's upload count last seen.
    Clock::TimePoint last_frame_at() const { return last_frame_at_; }
    std::uint64_t seen_upload_count() const { return seen_upload_count_; }

    // ---- the now-playing view, the drawer and the dialogs: read-only outside this object -----
    bool now_playing_open() const { return now_playing_open_; }
    bool show_queue() const { return show_queue_; }
    bool lyrics_drawer_open() const { return lyrics_drawer_open_; }
    // The dialogs, changed only by the actions below and the account actions.
    bool auth_modal_open() const { return auth_modal_open_; }
    bool auth_register_mode() const { return auth_register_mode_; }
    bool delete_modal_open() const { return delete_modal_open_; }

    // ---- handles ---------------------------------------------------------------------------
    AppHost& host() const { return *deps_.host; }
    TunnelPort& tunnel_handle() const { return *deps_.tunnel; }
    PlaybackPort& audio_engine() const { return *deps_.audio; }
    const std::shared_ptr<SandboxManager>& sandbox_manager() const { return deps_.sandbox; }
    Clock::TimePoint now() const { return deps_.clock->now(); }
    // The language at this moment.
    I18n i18n() const { return I18n::from_setting(app_config_.language); }

    // ---- window state, toasts, language, refresh loop ----------------------------------------
    void show_toast(std::string message);
    void set_language(bool zh);
    void start_refresh_loop();
    // One refresh step (the loop runs it every 180 ms).
    void refresh_tick();
    // The search field's change step.
    void on_search_changed(const std::string& text);

    // ---- navigation, lists and the lightbox ----------------------------------------------------
    // Shows a section: leaves the collection (unless the section is the collections), starts the
    // photos at one page, refreshes the profile for the status section, and scrolls the list up.
    void select_nav_tab(NavTab tab);
    void set_sort_mode(SortMode mode);
    // Lists one collection / the collections again.
    void browse_collection(const std::string& name);
    void leave_collection();
    // One page more of the photos grid.
    void show_more_photos();
    // Pages through `items` starting at `index`.
    void open_lightbox(std::vector<ResourceItem> items, std::size_t index);
    void close_lightbox();
    // One photo back (-1) or on (+1), wrapping at both ends; nothing when the lightbox is shut.
    void step_lightbox(int delta);
    // Plays `items` from `start` (the queue replaces the engine's).
    void play_list(std::vector<ResourceItem> items, std::size_t start);
    // Plays a collection's audio from its first track and says so: with the collection's name
    // from its card, without it from the header of the open collection.
    void play_collection(std::vector<ResourceItem> audio, const std::optional<std::string>& name);
    // The dialogs; closing one by hand (or by Escape) also drops its error.
    void open_sign_in();
    void close_sign_in();
    void set_auth_register_mode(bool register_mode);
    void open_delete_account();
    void close_delete_account();
    // A typed password never outlives the dialog it was typed into.
    void forget_sign_in_password();
    void forget_delete_password();

    // ---- account actions ---------------------------------------------------------------------
    void submit_auth();
    void refresh_user_profile();
    void submit_delete_account();
    void logout();

    // ---- library and system actions ----------------------------------------------------------
    void trigger_rescan();
    void add_shared_folder();
    void remove_shared_folder(const std::string& folder);
    void start_local_server_action();
    // Asks (off the UI thread) whether the local relay answers; one question at a time.
    void probe_local_server();
    // Shows the file in the file manager (the name is the one the views know).
    void reveal_in_finder(const std::string& path);
    void open_resource_with_system(const ResourceItem& item);
    std::vector<ResourceItem> filtered_resources() const;
    // Rebuilds the three cached lists and the counts when list_dirty() is set; clears it.
    void rebuild_lists_if_dirty();
    void rebuild_lists();

    // ---- shortcuts and playback actions ------------------------------------------------------
    void handle_root_key_down(const KeyDown& key);
    void toggle_play_action();
    // Flips mute and toasts "Muted" or "Unmuted" from the state before the flip.
    void toggle_mute_action();
    // Opens the now-playing view: its first frame scrolls the lyrics to the current line and its
    // first animation step does not jump.
    void open_now_playing();
    // Closes the now-playing view and its queue panel.
    void close_now_playing();
    // Flips the queue panel; returns the queue row to centre when it just opened with a track
    // current, else none.
    std::optional<std::size_t> toggle_queue_panel();
    void toggle_lyrics_drawer();
    void close_lyrics_drawer();
    // Engine commands of the player views and keys; each is queued, so the snapshot shows it
    // at a later refresh.
    void previous_track();
    void next_track();
    void seek_to(double secs);
    void set_volume(float volume);
    void play_at(std::size_t index);
    void toggle_loop_action();
    void toggle_shuffle_action();

    // Raised by sign-in, sign-out and deletion; account results from an older generation are
    // dropped so that a late reply can never sign a user back in.
    std::uint64_t account_generation() const { return account_generation_; }

    // ---- the render pass ---------------------------------------------------------------------
    // What one frame's animation step decided.
    struct FrameMotion {
        bool wants_animation_frame = false;
        std::optional<std::size_t> scroll_lyrics_to;
    };
    // Advances the record and the arm by the time since the last frame and, while the
    // now-playing view is open, follows the lyric line current in `snapshot`.
    FrameMotion advance_frame(const audio::AudioSnapshot& snapshot);

private:
    struct Private {};

public:
    LarkhomeApp(Private, AppConfig config, AppDeps deps);

private:
    void save_settings();
    // The relay says the stored account is gone (deleted elsewhere): signs out and opens the
    // sign-in dialog with the reason.
    void forget_gone_account();
    void redraw() { deps_.host->request_redraw(); }
    void set_toast_now(std::string message);
    struct ScanResult;
    void apply_scan(ScanResult scanned);
    // While a root is unreachable, looks every few seconds (off the UI thread) whether it is
    // back, and scans again when it is.
    void watch_unreachable_roots();
    void apply_placeholders();
    std::string indexed_status() const;
    // Runs `work` off the UI thread and `apply` on it, while this object lives.
    template <class T>
    void run_job(std::function<T()> work, std::function<void(LarkhomeApp&, T)> apply);
    void volume_key(float step);

    friend struct LarkhomeAppTestAccess;  // tests set up states no action reaches (tests/app)

    AppConfig app_config_;
    std::optional<std::string> auth_error_;
    std::optional<std::string> delete_error_;
    TextInputModel search_input_;
    TextInputModel username_input_;
    TextInputModel password_input_;
    TextInputModel nickname_input_;
    TextInputModel delete_password_input_;
    bool auth_busy_ = false;
    bool profile_busy_ = false;
    bool delete_busy_ = false;
    ResourceList all_resources_;
    std::string status_text_;
    std::shared_ptr<const ResourceView> filtered_cache_;
    std::shared_ptr<const ResourceView> audio_cache_;
    std::shared_ptr<const ResourceView> image_cache_;
    NavCounts nav_counts_{};
    NavTab nav_tab_ = NavTab::All;
    SortMode sort_mode_ = SortMode::Recent;
    std::optional<std::string> selected_collection_;
    std::string search_query_;
    std::uint32_t photo_limit_ = kPhotoPageSize;
    bool is_scanning_ = false;
    std::vector<std::string> unreachable_roots_;    // root texts, as the scan got them
    std::vector<std::string> unreachable_folders_;  // the same, as the settings name them
    Clock::TimePoint roots_checked_at_{};
    bool roots_check_running_ = false;
    bool list_dirty_ = true;
    std::vector<ResourceItem> lightbox_items_;
    std::optional<std::size_t> lightbox_index_;
    std::optional<Toast> toast_;
    SeenTunnelStats cached_stats_;
    std::uint64_t seen_audio_revision_ = 0;
    std::uint64_t seen_upload_count_ = 0;
    Clock::TimePoint last_frame_at_;
    float vinyl_angle_ = 0.0f;
    float tonearm_angle_ = -30.0f;
    std::optional<std::size_t> active_lyric_line_;
    std::optional<bool> local_server_running_;
    bool probing_local_server_ = false;
    Clock::TimePoint local_server_probed_at_;

    AppDeps deps_;
    std::uint64_t account_generation_ = 0;
    bool now_playing_open_ = false;
    bool show_queue_ = false;
    bool lyrics_drawer_open_ = false;
    bool auth_modal_open_ = false;
    bool auth_register_mode_ = false;
    bool delete_modal_open_ = false;
};

// The status line's index count text and the toast's file name of an upload path ("file" when
// the path has no usable last component).
std::string upload_file_name(const std::string& path);

// The lightbox index after a step of -1 or +1, wrapping at both ends (Euclidean remainder);
// none when there is nothing to step through (no index or no photos).
std::optional<std::size_t> lightbox_step(std::optional<std::size_t> index, std::size_t n, int step);

// Volume percent the toast shows after a step, worked out from the snapshot before it.
std::int32_t volume_toast_percent(float volume, bool muted, float step);

// Whether opening this file with the default application would run it, decided by content and
// name, never by mode bits (exFAT, NTFS and vfat mounts mark every file executable): an ELF, PE
// or "#!" start, a launcher, and launcher, installer and script extensions. Such files are
// revealed instead.
bool would_run_when_opened(const std::filesystem::path& path);

}  // namespace larkhome::app
