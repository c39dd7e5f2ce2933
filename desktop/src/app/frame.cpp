#include "app/frame.h"

#include "app/larkhome_app.h"

#include <cmath>

namespace larkhome::app {

float frame_step_seconds(Clock::TimePoint last, Clock::TimePoint now) {
    if (now <= last) return 0.0f;
    const float dt = std::chrono::duration<float>(now - last).count();
    return dt > kMaxFrameStep ? kMaxFrameStep : dt;
}

bool advance_turntable(float& vinyl_angle, float& tonearm_angle, float dt, bool playing,
                       bool now_playing_open) {
    float target = kTonearmRest;
    if (playing) {
        vinyl_angle = std::fmod(vinyl_angle + kVinylDegreesPerSecond * dt, 360.0f);
        target = kTonearmPlaying;
    }
    if (std::fabs(target - tonearm_angle) > kTonearmSnap)
        tonearm_angle += std::min(kTonearmEaseRate * dt, 1.0f) * (target - tonearm_angle);
    else
        tonearm_angle = target;
    return now_playing_open && (playing || std::fabs(kTonearmRest - tonearm_angle) > kTonearmSnap);
}

std::optional<std::size_t> current_lyric_line(const std::vector<LyricLine>& lines, double position_secs) {
    const double t = position_secs + kLyricLead;
    if (lines.empty() || lines.front().time_secs > t) return std::nullopt;
    std::size_t i = 0;
    while (i + 1 < lines.size() && !(lines[i + 1].time_secs > t)) ++i;
    return i;
}

Frame prepare_frame(LarkhomeApp& app) {
    app.rebuild_lists_if_dirty();

    Frame frame;
    frame.filtered = app.filtered_cache ? app.filtered_cache : std::make_shared<const ResourceView>();
    frame.snapshot = app.audio_engine().snapshot();
    if (frame.snapshot.status_message)  // the engine's fixed failures in the window's language
        frame.snapshot.status_message = app.i18n().known_text(*frame.snapshot.status_message);
    frame.stats = app.tunnel_handle().stats();
    frame.is_zh = app.i18n().zh;

    const Clock::TimePoint now = app.now();
    const float dt = frame_step_seconds(app.last_frame_at, now);
    app.last_frame_at = now;
    frame.wants_animation_frame = advance_turntable(app.vinyl_angle, app.tonearm_angle, dt,
                                                    frame.snapshot.is_playing, app.now_playing_open());

    if (app.now_playing_open()) {
        const auto line = current_lyric_line(frame.snapshot.lyrics, frame.snapshot.position_secs);
        if (line && app.active_lyric_line != line) {
            app.active_lyric_line = line;
            frame.scroll_lyrics_to = line;
        } else if (!line) {
            app.active_lyric_line.reset();
        }
    }
    return frame;
}

}  // namespace larkhome::app
