#pragma once
// The five transport buttons (shuffle, previous, play or pause, next, repeat)
// in a row, as the player bar and the now-playing view both show them: the
// same presses and the same state rules, each with its own ids, sizes and
// colours (TransportStyle).

#include "audio/audio_engine.h"
#include "ui/kit/box.h"
#include "ui/now_playing/icon_text_button.h"
#include "ui/now_playing/player_commands.h"

namespace larkhome::ui::now_playing {

struct TransportStyle {
    // Element ids, left to right.
    const char* ids[5];
    int gap = 12;
    // Shuffle and repeat: padding (x, y), radius, icon-label gap, icon size, on and off looks.
    kit::Edges toggle_padding;
    int toggle_radius = 6;
    int toggle_gap = 4;
    ButtonLook toggle_on;
    ButtonLook toggle_off;
    // Previous and next: padding, radius, icon size, look, whether they carry "Prev"/"Next".
    kit::Edges step_padding;
    int step_radius = 6;
    int step_icon = 16;
    ButtonLook step;
    bool step_labels = false;
    // The round play button: diameter, icon size, look.
    int play_size = 34;
    int play_icon = 16;
    ButtonLook play;
};

class TransportRow : public kit::Box {
    Q_OBJECT
public:
    TransportRow(const TransportStyle& style, const PlayerCommands& commands, QWidget* parent = nullptr);

    // Shuffle and repeat looks, the play or pause icon (the play triangle sits 2 px right of
    // centre to look centred) and the labels in the language.
    void sync(const audio::AudioSnapshot& snap, bool is_zh);

private:
    TransportStyle style_;
    IconTextButton* shuffle_ = nullptr;
    IconTextButton* prev_ = nullptr;
    IconTextButton* play_ = nullptr;
    IconTextButton* next_ = nullptr;
    IconTextButton* loop_ = nullptr;
};

}  // namespace larkhome::ui::now_playing
