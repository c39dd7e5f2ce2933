/*
 * Prepares one render on the UI thread: prepare_frame refreshes the cached lists, copies playback
 * and tunnel state into a Frame, then hands that same playback copy to advance_frame. The free
 * functions take their inputs as arguments, so the motion state between frames lives in
 * LarkhomeApp. Each advance_frame call consumes the time since the previous one, so call it once
 * per frame.
 */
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
        // Wrapping at 360 keeps the angle small, so a float still resolves small steps after hours
        // of play.
        vinyl_angle = std::fmod(vinyl_angle + kVinylDegreesPerSecond * dt, 360.0f);
        target = kTonearmPlaying;
    }
    // Each step covers 9 * dt of the remaining gap: with dt = 0.016 the arm goes from -30 to about
    // -25.7. The cap at 1 prevents overshoot, and the snap ends an approach that would otherwise
    // only creep closer.
    if (std::fabs(target - tonearm_angle) > kTonearmSnap)
        tonearm_angle += std::min(kTonearmEaseRate * dt, 1.0f) * (target - tonearm_angle);
    else
        tonearm_angle = target;
    return now_playing_open && (playing || std::fabs(kTonearmRest - tonearm_angle) > kTonearmSnap);
}

std::optional<std::size_t> current_lyric_line(const std::vector<LyricLine>& lines, double position_secs) {
    const double t = position_secs + kLyricLead;
    // The lead counts here too: a first line at 10.0 s becomes current at 9.95 s.
    if (lines.empty() || lines.front().time_secs > t) return std::nullopt;
    std::size_t i = 0;
    while (i + 1 < lines.size() && !(lines[i + 1].time_secs > t)) ++i;
    return i;
}

LarkhomeApp::FrameMotion LarkhomeApp::advance_frame(const audio::AudioSnapshot& snapshot) {
    FrameMotion motion;
    const Clock::TimePoint at = now();
    const float dt = frame_step_seconds(last_frame_at_, at);
    last_frame_at_ = at;
    motion.wants_animation_frame =
        advance_turntable(vinyl_angle_, tonearm_angle_, dt, snapshot.is_playing, now_playing_open_);

    if (now_playing_open_) {
        const auto line = current_lyric_line(snapshot.lyrics, snapshot.position_secs);
        // A scroll is requested only when the line changes, not on every frame.
        if (line && active_lyric_line_ != line) {
            active_lyric_line_ = line;
            motion.scroll_lyrics_to = line;
        } else if (!line) {
            active_lyric_line_.reset();
        }
    }
    return motion;
}

Frame prepare_frame(LarkhomeApp& app) {
    app.rebuild_lists_if_dirty();

    Frame frame;
    frame.filtered = app.filtered_cache() ? app.filtered_cache() : std::make_shared<const ResourceView>();
    frame.snapshot = app.audio_engine().snapshot();
    if (frame.snapshot.status_message)  // the engine's fixed failures in the window's language
        frame.snapshot.status_message = app.i18n().known_text(*frame.snapshot.status_message);
    frame.stats = app.tunnel_handle().stats();
    if (!frame.stats.last_error.empty())  // the tunnel's own failures and the launcher's
        frame.stats.last_error = app.i18n().known_text(frame.stats.last_error);
    frame.is_zh = app.i18n().zh;

    const LarkhomeApp::FrameMotion motion = app.advance_frame(frame.snapshot);
    frame.wants_animation_frame = motion.wants_animation_frame;
    frame.scroll_lyrics_to = motion.scroll_lyrics_to;
    return frame;
}

}  // namespace larkhome::app
