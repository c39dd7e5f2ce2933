#pragma once
// The lyrics and queue drawer "lyrics-drawer": 340 wide at the right edge of the main column
// while `lyrics_drawer_open` is set (the player bar's "btn-toggle-lyrics" flips it). It shows
// the current track's lyrics with the current line marked ("lrc-{i}", a press seeks there)
// and the whole play queue with the current entry marked ("q-{i}", a press plays it). The
// frame shows it and syncs it only while the flag is set.
#include "media.h"
#include "ui/view.h"

#include <string>
#include <vector>

namespace larkhome::ui {
namespace kit {
class Chip;
class Pressable;
class ScrollPane;
class TextLine;
}  // namespace kit
namespace views {
class WrapText;
}

class LyricsDrawer : public View {
    Q_OBJECT
public:
    explicit LyricsDrawer(ViewEnv env, QWidget* parent = nullptr);
    void sync(const ViewContext& ctx) override;

    // The pane keeps its scroll position while the drawer is closed and opened again.
    [[nodiscard]] kit::ScrollPane* pane() const { return pane_; }

private:
    void sync_lyrics(const ViewContext& ctx);
    void sync_queue(const ViewContext& ctx);

    ViewEnv env_;
    kit::TextLine* title_;
    kit::Chip* close_;
    kit::ScrollPane* pane_;
    QWidget* lyrics_section_;
    kit::TextLine* lyrics_heading_;
    views::WrapText* no_lyrics_;
    std::vector<kit::Pressable*> lines_;
    std::vector<LyricLine> shown_lines_;
    QWidget* queue_section_;
    kit::TextLine* queue_heading_;
    std::vector<kit::Pressable*> rows_;
    std::vector<std::string> shown_rows_;
};

}  // namespace larkhome::ui
