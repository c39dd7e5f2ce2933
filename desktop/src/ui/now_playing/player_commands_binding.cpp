/*
 * Fills a PlayerCommands with callables that hold the app weakly and lock it on each call. A
 * successful lock owns the app until the command returns, so it cannot be destroyed halfway
 * through one.
 */
#include "ui/now_playing/player_commands.h"

#include "app/larkhome_app.h"

#include <type_traits>
#include <utility>

namespace larkhome::ui::now_playing {

PlayerCommands bind_player_commands(const std::weak_ptr<app::LarkhomeApp>& weak) {
    // Runs `f` on the window object while it lives.
    auto with = [weak](auto f) {
        // The app goes in ahead of the caller's own arguments: seek_to(12.5) runs f(app, 12.5).
        return [weak, f](auto&&... args) {
            if (auto app = weak.lock()) return f(*app, std::forward<decltype(args)>(args)...);
            using R = decltype(f(std::declval<app::LarkhomeApp&>(), args...));
            // With the app gone, a command that has a result returns a value-initialised one. For
            // void commands this statement is compiled out, since R{} could not be returned there.
            if constexpr (!std::is_void_v<R>) return R{};
        };
    };
    PlayerCommands c;
    c.toggle_shuffle = with([](app::LarkhomeApp& a) { a.toggle_shuffle_action(); });
    c.prev = with([](app::LarkhomeApp& a) { a.previous_track(); });
    c.toggle_play = with([](app::LarkhomeApp& a) { a.toggle_play_action(); });
    c.next = with([](app::LarkhomeApp& a) { a.next_track(); });
    c.toggle_loop = with([](app::LarkhomeApp& a) { a.toggle_loop_action(); });
    c.seek_to = with([](app::LarkhomeApp& a, double secs) { a.seek_to(secs); });
    c.set_volume = with([](app::LarkhomeApp& a, float v) { a.set_volume(v); });
    c.toggle_mute = with([](app::LarkhomeApp& a) { a.toggle_mute_action(); });
    c.toggle_drawer = with([](app::LarkhomeApp& a) { a.toggle_lyrics_drawer(); });
    c.open_now_playing = with([](app::LarkhomeApp& a) { a.open_now_playing(); });
    c.close_now_playing = with([](app::LarkhomeApp& a) { a.close_now_playing(); });
    c.toggle_queue_panel = with([](app::LarkhomeApp& a) { return a.toggle_queue_panel(); });
    c.play_index = with([](app::LarkhomeApp& a, std::size_t i) { a.play_at(i); });
    return c;
}

}  // namespace larkhome::ui::now_playing
