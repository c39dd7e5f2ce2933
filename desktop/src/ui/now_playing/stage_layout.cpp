/*
 * Divides the stage by taking the fixed widths and gaps from the padded width and giving the
 * lyrics the remainder. An open queue with too little remainder leaves early through a two-column
 * arrangement; otherwise the parts are laid out left to right.
 */
#include "ui/now_playing/stage_layout.h"

#include <algorithm>

namespace larkhome::ui::now_playing {

StageRects stage_layout(int width, int height, bool show_queue) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    const int pad_x = show_queue ? 32 : 48;
    const int pad_y = 24;
    const int gap = show_queue ? 32 : 56;
    const int inner_w = std::max(0, width - 2 * pad_x);
    const int inner_h = std::max(0, height - 2 * pad_y);
    // With the queue open this is 380 + 32 + 32 + 330 = 774. A stage 1200 wide has 1136 inside its
    // padding and leaves the lyrics 362; at 1077 they would get 239, one short of the minimum.
    const int fixed = kTurntableWidth + gap + (show_queue ? gap + kQueueWidth : 0);
    const int lyrics_w = std::clamp(inner_w - fixed, 0, kLyricsMaxWidth);
    const int panel_h = inner_h * 84 / 100;
    if (show_queue && lyrics_w < kLyricsMinWidth) {
        // The turntable's column and the queue panel, centred as a row.
        const int total = kTurntableWidth + gap + kQueueWidth;
        // A row wider than the inner width starts at the left padding and runs over on the right.
        const int x = pad_x + std::max(0, (inner_w - total) / 2);
        const int top = pad_y + (inner_h - panel_h) / 2;
        StageRects out;
        out.queue = RectI{x + kTurntableWidth + gap, top, kQueueWidth, panel_h};
        // Needs a panel of 410 + 16 + 160 = 586, reached from a stage height of 746: 698 * 84 /
        // 100 rounds down to 586.
        if (panel_h >= kTurntableHeight + kLyricsBandGap + kLyricsMinBand) {
            out.turntable = RectI{x, top, kTurntableWidth, kTurntableHeight};
            const int band_y = top + kTurntableHeight + kLyricsBandGap;
            out.lyrics = RectI{x, band_y, kTurntableWidth, top + panel_h - band_y};
        } else {
            out.turntable =
                RectI{x, pad_y + (inner_h - kTurntableHeight) / 2, kTurntableWidth, kTurntableHeight};
            out.lyrics = out.queue;
            out.lyrics_covered = true;
        }
        return out;
    }
    const int total = fixed + lyrics_w;
    int x = pad_x + std::max(0, (inner_w - total) / 2);
    // Each call moves x past the part it placed, so the calls below must stay in left-to-right
    // order.
    auto centred = [&](int w, int h) {
        const RectI r{x, pad_y + (inner_h - h) / 2, w, h};
        x += w + gap;
        return r;
    };
    StageRects out;
    out.turntable = centred(kTurntableWidth, kTurntableHeight);
    out.lyrics = centred(lyrics_w, panel_h);
    if (show_queue) out.queue = centred(kQueueWidth, panel_h);
    return out;
}

}  // namespace larkhome::ui::now_playing
