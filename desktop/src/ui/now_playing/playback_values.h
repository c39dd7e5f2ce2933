#pragma once
// What the player bar and the now-playing view show, worked out from the
// frame's playback snapshot: time texts, fractions, titles, subtitles and the
// panel texts. Plain C++, no toolkit: every value that becomes a pixel or an
// integer is checked finite and clamped here first.

#include "audio/audio_engine.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace larkhome::ui::now_playing {

// The program's name, shown as the title while nothing is current.
inline constexpr const char* kBrandTitle = "Quillnest";

// "mm:ss" of whole seconds (minutes unlimited, at least two digits each);
// "00:00" for 0, negative, not-a-number and infinite values. Values beyond
// what an integer holds show the largest count it holds.
std::string time_text(double secs);

// position / duration clamped to 0..1; 0 when the duration is not above 0 or
// either value is not a number.
float progress_fraction(double position_secs, double duration_secs);

// 0 when muted, else the volume clamped to 0..1 (not-a-number gives 0).
float volume_fraction(float volume, bool muted);

// Where a press lands on a bar: x from the bar's left edge over its width,
// clamped to 0..1; none when the width is not above 0 or a value is not finite.
std::optional<float> press_fraction(float x_in_bar, float bar_width);

// The seek target of a press at `fraction` of a bar built for `duration_secs`:
// none when the duration is not above 0 or not finite.
std::optional<double> seek_target(float fraction, double duration_secs);

// The width in whole pixels of a fill that covers `fraction` of `track_width`.
int fill_width(float fraction, int track_width);

// The entry at current_index when it lies inside the queue, else null.
const ResourceItem* current_item(const audio::AudioSnapshot& snap);

// The current entry's name, or the brand title.
std::string title_text(const audio::AudioSnapshot& snap);

enum class SubtitleKind : std::uint8_t { Loading, Failure, Track, Idle };

struct Subtitle {
    std::string text;
    SubtitleKind kind = SubtitleKind::Idle;
};

// Loading wins over a failure text, which wins over the current track's
// "folder • size"; with none of them the idle text of the place asking.
// `size_text` formats the track's byte count (the window's file size format).
enum class SubtitlePlace : std::uint8_t { PlayerBar, NowPlaying };
using SizeText = std::string (*)(std::uint64_t bytes);
Subtitle subtitle(const audio::AudioSnapshot& snap, bool is_zh, SubtitlePlace place, SizeText size_text);

// A playback time safe for arithmetic: not-a-number and infinities become 0.
double finite_secs(double secs);

// Texts of the now-playing panels and buttons.
std::string queue_toggle_text(std::size_t queue_len, bool is_zh);
std::string queue_count_text(std::size_t queue_len, bool is_zh);
std::string lyrics_hint_text(bool has_current, bool is_zh);

}  // namespace larkhome::ui::now_playing
