/*
 * Turns a playback snapshot into the texts and numbers the player shows, with no state of its own.
 * The numeric functions deal with odd input themselves, such as not-a-number or a zero width, so
 * callers can pass snapshot fields straight in. Texts with a count come from templates filled by
 * fill_number(), and the title and subtitle both rest on current_item().
 */
#include "ui/now_playing/playback_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace larkhome::ui::now_playing {
namespace {

// Pads below 10 and lets larger numbers run on: 7 gives "07", 125 gives "125". The buffer is ample
// for the 20 digits of a 64-bit value.
void append_two_digits(std::string& out, std::uint64_t v) {
    if (v < 10) out.push_back('0');
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

std::string fill_number(std::string_view tmpl, std::size_t n) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    std::string out;
    const auto at = tmpl.find("{}");
    // A template without the mark comes back unchanged; otherwise the first one is replaced.
    if (at == std::string_view::npos) return std::string(tmpl);
    out.append(tmpl.substr(0, at));
    out.append(buf, res.ptr);
    out.append(tmpl.substr(at + 2));
    return out;
}

}  // namespace

std::string time_text(double secs) {
    if (!std::isfinite(secs) || secs <= 0) return "00:00";
    // 2^63 and above does not fit the integer; such a time is nonsense anyway.
    constexpr double kMax = 9.2e18;
    // Rounds down, so 125.9 becomes 125 and reads 02:05. The cap applies before the cast, as
    // converting a value too large for the integer is undefined.
    const auto n = static_cast<std::uint64_t>(std::floor(std::min(secs, kMax)));
    std::string out;
    append_two_digits(out, n / 60);
    out.push_back(':');
    append_two_digits(out, n % 60);
    return out;
}

float progress_fraction(double position_secs, double duration_secs) {
    // Written as a negation so that a not-a-number duration is caught too.
    if (!(duration_secs > 0) || std::isnan(position_secs)) return 0.0f;
    if (std::isinf(duration_secs)) return 0.0f;
    const double f = position_secs / duration_secs;
    return static_cast<float>(std::clamp(f, 0.0, 1.0));
}

float volume_fraction(float volume, bool muted) {
    if (muted || std::isnan(volume)) return 0.0f;
    return std::clamp(volume, 0.0f, 1.0f);
}

std::optional<float> press_fraction(float x_in_bar, float bar_width) {
    if (!std::isfinite(x_in_bar) || !std::isfinite(bar_width) || !(bar_width > 0)) return std::nullopt;
    return std::clamp(x_in_bar / bar_width, 0.0f, 1.0f);
}

std::optional<double> seek_target(float fraction, double duration_secs) {
    if (!std::isfinite(duration_secs) || !(duration_secs > 0)) return std::nullopt;
    // A fraction that is not finite seeks to the start; 0.25 of 240 seconds gives 60.
    const float f = std::isfinite(fraction) ? std::clamp(fraction, 0.0f, 1.0f) : 0.0f;
    return duration_secs * static_cast<double>(f);
}

int fill_width(float fraction, int track_width) {
    if (track_width <= 0 || !std::isfinite(fraction)) return 0;
    const float f = std::clamp(fraction, 0.0f, 1.0f);
    // Rounds to the nearest pixel: 0.5 of 5 gives 3. The outer clamp keeps float rounding on very
    // wide tracks from passing the full width.
    return std::clamp(static_cast<int>(std::lround(f * float(track_width))), 0, track_width);
}

const ResourceItem* current_item(const audio::AudioSnapshot& snap) {
    // An empty queue always ends here, as no index is below 0.
    if (!snap.current_index || *snap.current_index >= snap.queue.size()) return nullptr;
    return &snap.queue[*snap.current_index];
}

std::string title_text(const audio::AudioSnapshot& snap) {
    const ResourceItem* item = current_item(snap);
    return item ? item->name : std::string(kBrandTitle);
}

Subtitle subtitle(const audio::AudioSnapshot& snap, bool is_zh, SubtitlePlace place, SizeText size_text) {
    if (snap.is_loading)
        return {is_zh ? "正在兼容解码音频..." : "Decoding audio track...", SubtitleKind::Loading};
    if (snap.status_message) return {*snap.status_message, SubtitleKind::Failure};
    // size_text is called in this branch alone, and must then be a real function.
    if (const ResourceItem* item = current_item(snap))
        return {item->folder + " • " + size_text(item->size), SubtitleKind::Track};
    if (place == SubtitlePlace::NowPlaying) return {is_zh ? "等待播放" : "Ready to play", SubtitleKind::Idle};
    return {is_zh ? "点击曲目开始播放 (Space 播放/暂停)" : "Pick a track to play (Space to Play/Pause)",
            SubtitleKind::Idle};
}

double finite_secs(double secs) { return std::isfinite(secs) ? secs : 0.0; }

std::string queue_toggle_text(std::size_t queue_len, bool is_zh) {
    return fill_number(is_zh ? "播放队列 ({})" : "Playing Queue ({})", queue_len);
}

std::string queue_count_text(std::size_t queue_len, bool is_zh) {
    if (is_zh) return fill_number("共 {} 首", queue_len);
    if (queue_len == 1) return "1 track";
    return fill_number("{} tracks", queue_len);
}

std::string lyrics_hint_text(bool has_current, bool is_zh) {
    if (has_current)
        return is_zh ? "纯音乐或未找到伴生歌词 (.lrc / .srt)" : "Instrumental or no .lrc / .srt file found";
    return is_zh ? "选择一首歌曲开始聆听" : "Select an audio track to start listening";
}

}  // namespace larkhome::ui::now_playing
