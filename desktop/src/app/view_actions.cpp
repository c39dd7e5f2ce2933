// LarkhomeApp's navigation, list, lightbox and dialog actions: what the views' presses change.
#include "app/larkhome_app.h"

namespace larkhome::app {

// Any tab but Playlists drops the open collection, so choosing Playlists again while inside one
// keeps it.
void LarkhomeApp::select_nav_tab(NavTab tab) {
    nav_tab_ = tab;
    if (tab != NavTab::Playlists) selected_collection_.reset();
    if (tab == NavTab::Status) {
        refresh_user_profile();
        probe_local_server();
    }
    // Photos added by show_more_photos are given up, so the next view starts with one page again.
    photo_limit_ = kPhotoPageSize;
    list_dirty_ = true;
    host().scroll_list_to_top();
    redraw();
}

void LarkhomeApp::set_sort_mode(SortMode mode) {
    sort_mode_ = mode;
    list_dirty_ = true;
    host().scroll_list_to_top();
    redraw();
}

void LarkhomeApp::browse_collection(const std::string& name) {
    selected_collection_ = name;
    list_dirty_ = true;
    host().scroll_list_to_top();
    redraw();
}

void LarkhomeApp::leave_collection() {
    selected_collection_.reset();
    list_dirty_ = true;
    redraw();
}

void LarkhomeApp::show_more_photos() {
    photo_limit_ += kPhotoPageSize;
    redraw();
}

// The index is stored unchecked, so it has to be a valid position in `items`.
void LarkhomeApp::open_lightbox(std::vector<ResourceItem> items, std::size_t index) {
    lightbox_items_ = std::move(items);
    lightbox_index_ = index;
    redraw();
}

// A missing index is what marks the lightbox as closed. The items stay, but lightbox_step returns
// nothing without an index, so stepping has no effect until it is opened again.
void LarkhomeApp::close_lightbox() {
    lightbox_index_.reset();
    redraw();
}

void LarkhomeApp::step_lightbox(int delta) {
    const auto next = lightbox_step(lightbox_index_, lightbox_items_.size(), delta);
    if (!next) return;
    lightbox_index_ = next;
    redraw();
}

void LarkhomeApp::play_list(std::vector<ResourceItem> items, std::size_t start) {
    // The refresh loop redraws once the engine's revision moves.
    audio_engine().play_queue(std::move(items), start);
}

void LarkhomeApp::play_collection(std::vector<ResourceItem> audio, const std::optional<std::string>& name) {
    play_list(std::move(audio), 0);
    const I18n t = i18n();
    show_toast(name ? t.format(Text::ToastPlayingNamedCollection, *name)
                    : std::string(t.text(Text::ToastPlayingCollection)));
}

// An error left from an earlier attempt is dropped before the dialog shows.
void LarkhomeApp::open_sign_in() {
    auth_error_.reset();
    auth_modal_open_ = true;
    redraw();
}

void LarkhomeApp::close_sign_in() {
    auth_modal_open_ = false;
    redraw();
}

void LarkhomeApp::set_auth_register_mode(bool register_mode) {
    auth_register_mode_ = register_mode;
    auth_error_.reset();
    redraw();
}

// The dialog starts without an old error or typed password; `clear` calls no change callback.
void LarkhomeApp::open_delete_account() {
    delete_error_.reset();
    delete_password_input_.clear();
    delete_modal_open_ = true;
    redraw();
}

void LarkhomeApp::close_delete_account() {
    delete_modal_open_ = false;
    delete_error_.reset();
    redraw();
}

void LarkhomeApp::forget_sign_in_password() { password_input_.clear(); }

void LarkhomeApp::forget_delete_password() { delete_password_input_.clear(); }

// Wraps at both ends. The C++ remainder keeps the sign of a negative value, so `m` is added before
// the second remainder: index 0 of 5 with step -1 gives -1, then 4. The signed conversion comes
// first because `std::size_t` cannot hold the -1. No index or no items gives nothing.
std::optional<std::size_t> lightbox_step(std::optional<std::size_t> index, std::size_t n, int step) {
    if (!index || n == 0) return std::nullopt;
    const long long m = static_cast<long long>(n);
    const long long next = ((static_cast<long long>(*index) + step) % m + m) % m;
    return static_cast<std::size_t>(next);
}

}  // namespace larkhome::app
