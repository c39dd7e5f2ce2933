#pragma once
// The 80 px transport strip across the bottom of the main window "player-bar":
// current track (small record, title, status line), transport buttons over the
// seek bar with its times, and mute, volume, drawer and now-playing buttons.
// Persistent widgets: sync() changes only what differs from the last frame.

#include "audio/audio_engine.h"
#include "ui/kit/box.h"
#include "ui/now_playing/player_commands.h"

namespace larkhome::ui::kit {
class Pressable;
class TextLine;
class IconView;
}  // namespace larkhome::ui::kit

namespace larkhome::ui::now_playing {

class CoverCache;
class IconTextButton;
class MiniVinyl;
class PressBar;
class ProgressRow;
class TransportRow;

// What one frame hands the bar.
struct PlayerBarFrame {
    const audio::AudioSnapshot& snapshot;  // the frame's copy
    bool is_zh = false;
    float vinyl_angle = 0;
    bool lyrics_drawer_open = false;
};

class PlayerBar : public kit::Box {
    Q_OBJECT
public:
    // `covers` is shared with the now-playing view and outlives the bar.
    PlayerBar(PlayerCommands commands, CoverCache& covers, QWidget* parent = nullptr);

    void sync(const PlayerBarFrame& frame);

private:
    QWidget* build_track_info();
    QWidget* build_centre();
    QWidget* build_right();

    PlayerCommands commands_;
    CoverCache& covers_;

    MiniVinyl* vinyl_ = nullptr;
    kit::TextLine* title_ = nullptr;
    kit::TextLine* subtitle_ = nullptr;
    TransportRow* transport_ = nullptr;
    ProgressRow* seek_ = nullptr;
    IconTextButton* mute_ = nullptr;
    PressBar* volume_ = nullptr;
    IconTextButton* drawer_ = nullptr;
    IconTextButton* expand_ = nullptr;
};

}  // namespace larkhome::ui::now_playing
