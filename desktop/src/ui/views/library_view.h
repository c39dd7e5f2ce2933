#pragma once
// The library list of the list pane: the header of an open collection (way back, title, play
// all) over a virtual list of resource cards. sync() brings it to one frame's state and touches
// only what changed; the rows are a few pooled cards rebound as the list scrolls.
#include "audio/audio_engine.h"
#include "ui/views/library_row.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

namespace larkhome::ui::kit {
class Box;
class Pressable;
class TextLine;
class VirtualList;
}  // namespace larkhome::ui::kit

namespace larkhome::ui::views {

class LibraryView : public QWidget {
    Q_OBJECT
public:
    explicit LibraryView(std::weak_ptr<app::LarkhomeApp> app, QWidget* parent = nullptr);

    // UI thread; reads the app's section, open collection and caches, and the frame's snapshot.
    void sync(const app::LarkhomeApp& app, const audio::AudioSnapshot& snapshot);

    // Row 0 to the top of the list at its next layout (the list keeps the request while hidden).
    void scroll_to_top();
    kit::VirtualList* list() const { return list_; }
    // The collection header is shown.
    bool header_shown() const;

private:
    void press_back();
    void press_play_all();

    std::weak_ptr<app::LarkhomeApp> app_;
    kit::Box* header_;
    kit::Pressable* back_;
    kit::TextLine* back_label_;
    kit::TextLine* title_;
    kit::Pressable* play_all_;
    kit::TextLine* play_all_label_;
    kit::VirtualList* list_;

    // The values of the last sync, kept by the rows' binds and the header's buttons.
    SharedItems rows_;
    SharedItems audio_;
    SharedItems images_;
    std::optional<std::string> current_id_;
    bool playing_ = false;
    bool is_zh_ = false;
    bool synced_ = false;
};

}  // namespace larkhome::ui::views
