#pragma once
// What presses in the player bar and the now-playing view do, as one set of
// callables: the views stay free of the controller, tests bind recorders, and
// the window binds them to LarkhomeApp through a weak reference
// (bind_player_commands), so a press after the window object is gone does nothing.
// One callable per transport action serves both views.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace larkhome::app {
class LarkhomeApp;
}

namespace larkhome::ui::now_playing {

struct PlayerCommands {
    // Transport (bar and view).
    std::function<void()> toggle_shuffle;
    std::function<void()> prev;
    std::function<void()> toggle_play;
    std::function<void()> next;
    std::function<void()> toggle_loop;
    std::function<void(double secs)> seek_to;
    // Player bar.
    std::function<void(float volume)> set_volume;
    std::function<void()> toggle_mute;  // with its toast
    std::function<void()> toggle_drawer;
    std::function<void()> open_now_playing;
    // Now-playing view.
    std::function<void()> close_now_playing;
    // Flips the queue panel; returns the queue row to centre when it just
    // opened with a track current, else none.
    std::function<std::optional<std::size_t>()> toggle_queue_panel;
    std::function<void(std::size_t index)> play_index;
};

// Every command bound to `app`; each does nothing once the object is gone.
PlayerCommands bind_player_commands(const std::weak_ptr<app::LarkhomeApp>& app);

}  // namespace larkhome::ui::now_playing
