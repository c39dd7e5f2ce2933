#pragma once
// The now-playing lyrics column "np-lyrics-scroller": every line of the
// current track, the active one large and accent-coloured; a press on a line
// seeks to it. The lines are rebuilt only when the track's lyrics change and
// restyled only when the active line changes.

#include "audio/shared_list.h"
#include "media.h"
#include "ui/kit/scroll_pane.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QLabel>

namespace larkhome::ui::kit {
class Box;
}

namespace larkhome::ui::now_playing {

class LyricsPanel : public kit::ScrollPane {
    Q_OBJECT
public:
    explicit LyricsPanel(std::function<void(double secs)> seek_to, QWidget* parent = nullptr);

    // No lines shows the hint (which depends on whether a track is current).
    // The line widgets are rebuilt only when the lines differ from the last
    // ones (the same shared list is recognised without reading it); only the
    // lines whose highlight changed are restyled.
    void sync(const audio::SharedList<LyricLine>& lines, std::optional<std::size_t> active, bool has_current,
              bool is_zh);

    // Brings line `index` into view once the lines are laid out.
    void scroll_to_line(std::size_t index);

    [[nodiscard]] std::size_t line_count() const { return rows_.size(); }
    [[nodiscard]] QWidget* line(std::size_t index) const {
        return index < rows_.size() ? rows_[index] : nullptr;
    }
    [[nodiscard]] int rebuilds() const { return rebuilds_; }

private:
    void rebuild(const std::vector<LyricLine>& lines);
    void style_line(std::size_t index, bool active);
    void apply_pending_scroll();

    std::function<void(double)> seek_to_;
    kit::Box* content_ = nullptr;
    QLabel* hint_ = nullptr;
    std::vector<QLabel*> rows_;
    audio::SharedList<LyricLine> lines_;
    bool built_ = false;
    std::optional<std::size_t> active_;
    std::optional<std::size_t> pending_scroll_;
    int rebuilds_ = 0;
};

}  // namespace larkhome::ui::now_playing
