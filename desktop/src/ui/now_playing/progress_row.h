#pragma once
// Elapsed time, a seek bar and the total time in a row: the player bar's seek
// row and the now-playing progress row. A press seeks to its fraction of the
// duration of the snapshot the row last showed, and does nothing while that
// duration is unknown.

#include "audio/audio_engine.h"
#include "ui/kit/box.h"
#include "ui/now_playing/press_bar.h"

#include <functional>

namespace larkhome::ui::kit {
class TextLine;
}

namespace larkhome::ui::now_playing {

class ProgressRow : public kit::Box {
    Q_OBJECT
public:
    // `bar_id`, the bar's height and look; `seek_to` may be empty.
    ProgressRow(const char* bar_id, int bar_height, PressBarLook look,
                std::function<void(double secs)> seek_to, QWidget* parent = nullptr);

    void sync(const audio::AudioSnapshot& snap);
    [[nodiscard]] PressBar* bar() const { return bar_; }

private:
    std::function<void(double)> seek_to_;
    double built_duration_ = 0;
    kit::TextLine* elapsed_ = nullptr;
    PressBar* bar_ = nullptr;
    kit::TextLine* total_ = nullptr;
};

}  // namespace larkhome::ui::now_playing
