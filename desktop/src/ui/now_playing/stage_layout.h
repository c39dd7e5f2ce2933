#pragma once
// Where the now-playing stage puts its three parts (turntable, lyrics column
// and the optional queue panel): a centred row with the stage's padding and gap,
// the lyrics taking what is left up to 500 wide, the two panels 84 % of the
// stage's inner height, everything centred vertically. Plain arithmetic.
// With the queue panel open a narrow stage would squeeze the lyrics until the current line
// breaks after every word; below a usable width the lyrics move under the record when the stage
// is tall enough for them there, else the queue panel covers them (they are not shown).

namespace larkhome::ui::now_playing {

struct RectI {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const RectI&) const = default;
};

struct StageRects {
    RectI turntable;
    RectI lyrics;
    RectI queue;                  // empty when the panel is not shown
    bool lyrics_covered = false;  // under the queue panel, not shown
};

inline constexpr int kTurntableWidth = 380;
inline constexpr int kTurntableHeight = 410;
inline constexpr int kLyricsMaxWidth = 500;
inline constexpr int kQueueWidth = 330;
// Narrowest lyrics column that keeps the current line (20 px, bold) readable, and the least
// height the lyrics take under the record.
inline constexpr int kLyricsMinWidth = 240;
inline constexpr int kLyricsMinBand = 160;
inline constexpr int kLyricsBandGap = 16;

// Negative sizes count as 0.
StageRects stage_layout(int width, int height, bool show_queue);

}  // namespace larkhome::ui::now_playing
