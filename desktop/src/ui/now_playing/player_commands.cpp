/*
 * Opens the now-playing view in the app's state, then requests the redraw that shows it.
 */
#include "ui/now_playing/player_commands.h"

#include "app/larkhome_app.h"

namespace larkhome::ui::now_playing {

void open_now_playing(app::LarkhomeApp& app) {
    app.now_playing_open = true;
    app.active_lyric_line.reset();
    app.last_frame_at = app.now();
    app.host().request_redraw();
}

}  // namespace larkhome::ui::now_playing
