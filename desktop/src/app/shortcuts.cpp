// LarkhomeApp's window-wide keys and the playback actions of the keys and the player views.
#include "app/larkhome_app.h"

namespace larkhome::app {

namespace {

// An index at or past the end of the queue counts as no track, so an empty queue gives false.
bool has_current_track(const audio::AudioSnapshot& snap) {
    return snap.current_index && *snap.current_index < snap.queue.size();
}

}  // namespace

// Escape and the lightbox arrows are tested before text focus, so they work even while a text
// field has it. The playback keys come after that test, so typing "m" or a space there does not
// mute or pause.
void LarkhomeApp::handle_root_key_down(const KeyDown& key) {
    const std::string& k = key.key;

    if (k == "escape") {
        // One thing closes per press, the topmost first; with nothing open the key goes on.
        if (lightbox_index_) return close_lightbox();
        // Tested before the now-playing view, whose closing also clears this flag: with both open,
        // the first press closes only the queue.
        if (show_queue_) {
            show_queue_ = false;
            return redraw();
        }
        if (now_playing_open_) return close_now_playing();
        if (lyrics_drawer_open_) return close_lyrics_drawer();
        if (delete_modal_open_) return close_delete_account();
        if (auth_modal_open_) return close_sign_in();
    }

    // Returning here keeps an arrow press from also seeking in the track.
    if (lightbox_index_ && (k == "left" || k == "right")) {
        step_lightbox(k == "left" ? -1 : 1);
        return;
    }

    if (host().text_input_focused()) return;

    if (k == "space") {
        toggle_play_action();
    } else if (k == "right" || k == "left") {
        if (has_current_track(audio_engine().snapshot())) {
            audio_engine().seek_relative(k == "right" ? 5.0 : -5.0);
        }
    } else if (k == "up") {
        volume_key(0.1f);
    } else if (k == "down") {
        volume_key(-0.1f);
    } else if (k == "m") {
        toggle_mute_action();
    } else if (k == "n") {
        next_track();
    } else if (k == "p") {
        previous_track();
    }
}

void LarkhomeApp::volume_key(float step) {
    // Taken before the change, since the toast's percentage is computed from the old volume, the
    // old mute state and the step.
    const audio::AudioSnapshot before = audio_engine().snapshot();
    audio_engine().adjust_volume(step);
    show_toast(i18n().toast_volume_pct(volume_toast_percent(before.volume, before.muted, step)));
}

void LarkhomeApp::toggle_play_action() {
    if (has_current_track(audio_engine().snapshot())) {
        audio_engine().toggle_play_pause();
        return;
    }
    // With no current track, playback starts at the first audio item of the whole catalogue in
    // scan order, whatever tab, search or sort is showing.
    auto tracks = collect_audio_items(all_resources_.items());
    if (tracks.empty()) {
        show_toast(std::string(i18n().text(Text::ToastNoAudio)));
        return;
    }
    audio_engine().play_queue(std::move(tracks), 0);
}

void LarkhomeApp::toggle_mute_action() {
    // Read before the toggle, so the toast can name the new state: muted before gives the unmuted
    // text.
    const bool was_muted = audio_engine().snapshot().muted;
    audio_engine().toggle_mute();
    show_toast(std::string(i18n().text(was_muted ? Text::ToastUnmuted : Text::ToastMuted)));
}

void LarkhomeApp::open_now_playing() {
    now_playing_open_ = true;
    // The lyric line and frame time start afresh on each opening, so neither carries over from an
    // earlier one.
    active_lyric_line_.reset();
    last_frame_at_ = now();
    redraw();
}

void LarkhomeApp::close_now_playing() {
    now_playing_open_ = false;
    show_queue_ = false;
    redraw();
}

std::optional<std::size_t> LarkhomeApp::toggle_queue_panel() {
    show_queue_ = !show_queue_;
    // Stays empty when the panel closes or the snapshot has no current index; otherwise the caller
    // gets the queue position to centre on.
    std::optional<std::size_t> centre;
    if (show_queue_) centre = audio_engine().snapshot().current_index;
    redraw();
    return centre;
}

void LarkhomeApp::toggle_lyrics_drawer() {
    lyrics_drawer_open_ = !lyrics_drawer_open_;
    redraw();
}

void LarkhomeApp::close_lyrics_drawer() {
    lyrics_drawer_open_ = false;
    redraw();
}

void LarkhomeApp::previous_track() { audio_engine().prev(); }
void LarkhomeApp::next_track() { audio_engine().next(); }
void LarkhomeApp::seek_to(double secs) { audio_engine().seek_to(secs); }
void LarkhomeApp::set_volume(float volume) { audio_engine().set_volume(volume); }
void LarkhomeApp::play_at(std::size_t index) { audio_engine().play_index(index); }

void LarkhomeApp::toggle_loop_action() {
    // Same order as in toggle_mute_action: the old state picks the toast.
    const bool was_on = audio_engine().snapshot().repeat_one;
    audio_engine().toggle_loop();
    show_toast(std::string(i18n().text(was_on ? Text::ToastRepeatOff : Text::ToastRepeatOn)));
}

void LarkhomeApp::toggle_shuffle_action() {
    const bool was_on = audio_engine().snapshot().shuffle;
    audio_engine().toggle_shuffle();
    show_toast(std::string(i18n().text(was_on ? Text::ToastSequential : Text::ToastShuffleOn)));
}

}  // namespace larkhome::app
