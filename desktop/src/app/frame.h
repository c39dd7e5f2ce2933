#pragma once
// The render pass before any widget is touched: rebuild the cached lists when stale, copy the
// playback snapshot and the tunnel status once for the frame, advance the record-player
// animation and follow the current lyric line. Plain C++ over LarkhomeApp, tested without Qt.
#include "app/host.h"
#include "app/resource_view.h"
#include "audio/audio_engine.h"
#include "larkhome/common/resource_item.h"
#include "media.h"
#include "tunnel/tunnel.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace larkhome::app {

class LarkhomeApp;

// Everything the views of one frame read besides LarkhomeApp's own fields. Every view of the
// frame sees the same playback and tunnel state.
struct Frame {
    std::shared_ptr<const ResourceView> filtered;  // never null
    audio::AudioSnapshot snapshot;
    tunnel::TunnelStats stats;
    bool is_zh = false;
    // Draw again in about 16 ms: the record spins or the tone arm still moves on screen.
    bool wants_animation_frame = false;
    // The now-playing lyrics should bring this line into view in this frame.
    std::optional<std::size_t> scroll_lyrics_to;
};

// Animation constants: degrees per second of the record, rest angle of the arm, the arm's
// easing rate and snap distance, and the longest step a frame may take.
inline constexpr float kVinylDegreesPerSecond = 18.0f;
inline constexpr float kTonearmRest = -30.0f;
inline constexpr float kTonearmPlaying = 0.0f;
inline constexpr float kTonearmEaseRate = 9.0f;
inline constexpr float kTonearmSnap = 0.15f;
inline constexpr float kMaxFrameStep = 0.1f;
inline constexpr double kLyricLead = 0.05;

// Seconds from `last` to `now` (0 when the clock reads earlier), at most kMaxFrameStep.
float frame_step_seconds(Clock::TimePoint last, Clock::TimePoint now);

// Advances the record and the arm by `dt` seconds. True when another animation frame is
// wanted: the now-playing view is open and the record plays or the arm has not settled.
bool advance_turntable(float& vinyl_angle, float& tonearm_angle, float dt, bool playing,
                       bool now_playing_open);

// The line current at `position_secs` (lines ordered by time): the last line starting at or
// before position + 0.05 s; none before the first line or without lines.
std::optional<std::size_t> current_lyric_line(const std::vector<LyricLine>& lines, double position_secs);

// Steps 1 to 5 of a render on the window object. UI thread.
Frame prepare_frame(LarkhomeApp& app);

}  // namespace larkhome::app
