#pragma once
// The full-window now-playing layer "now-playing-overlay": header (close,
// title and subtitle, queue toggle), the stage (turntable, lyrics column,
// optional queue panel) and the bottom bar (progress bar with its times and
// the transport row). Every left-button press on the layer stops here, so
// nothing of the main window underneath ever sees it.

#include "audio/audio_engine.h"
#include "ui/now_playing/player_commands.h"

#include <QWidget>

#include <optional>

namespace larkhome::ui::kit {
class Box;
class TextLine;
}  // namespace larkhome::ui::kit

namespace larkhome::ui::now_playing {

class CoverCache;
class IconTextButton;
class LyricsPanel;
class ProgressRow;
class QueuePanel;
class TransportRow;
class Turntable;

// What one frame hands the view.
struct NowPlayingFrame {
    const audio::AudioSnapshot& snapshot;  // the frame's copy
    bool is_zh = false;
    bool show_queue = false;
    float vinyl_angle = 0;
    float tonearm_angle = -30;
};

class NowPlayingView : public QWidget {
    Q_OBJECT
public:
    NowPlayingView(PlayerCommands commands, CoverCache& covers, QWidget* parent = nullptr);

    void sync(const NowPlayingFrame& frame);
    // The render pass's lyric follow: bring line `index` into view.
    void scroll_lyrics_to(std::size_t index);

    [[nodiscard]] Turntable* turntable() const { return turntable_; }
    [[nodiscard]] LyricsPanel* lyrics() const { return lyrics_; }
    [[nodiscard]] QueuePanel* queue() const { return queue_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QWidget* build_header();
    QWidget* build_bottom_bar();
    void layout_stage();

    PlayerCommands commands_;
    CoverCache& covers_;
    bool show_queue_ = false;

    IconTextButton* close_ = nullptr;
    kit::TextLine* title_ = nullptr;
    kit::TextLine* subtitle_ = nullptr;
    IconTextButton* queue_toggle_ = nullptr;
    QWidget* stage_ = nullptr;
    Turntable* turntable_ = nullptr;
    LyricsPanel* lyrics_ = nullptr;
    QueuePanel* queue_ = nullptr;
    ProgressRow* progress_ = nullptr;
    TransportRow* transport_ = nullptr;
};

}  // namespace larkhome::ui::now_playing
