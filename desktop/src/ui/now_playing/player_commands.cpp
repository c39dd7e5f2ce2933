#include "ui/now_playing/player_commands.h"

#include "app/larkhome_app.h"

namespace larkhome::ui::now_playing {

void mute_with_toast(app::PlaybackPort& engine, app::I18n lang,
                     const std::function<void(std::string)>& show_toast) {
    const bool was_muted = engine.snapshot().muted;
    engine.toggle_mute();
    show_toast(std::string(lang.text(was_muted ? app::Text::ToastUnmuted : app::Text::ToastMuted)));
}

void open_now_playing(app::LarkhomeApp& app) {
    app.now_playing_open = true;
    app.active_lyric_line.reset();
    app.last_frame_at = app.now();
    app.host().request_redraw();
}

}  // namespace larkhome::ui::now_playing
