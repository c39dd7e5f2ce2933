#pragma once
// The now-playing queue panel: "Up Next" with the track count, and the play
// queue as a virtual list "np-queue-uniform-list" of 42 px rows "np-q-{i}"
// (only the rows in view exist); the current entry carries the speaker mark.
// A press on a row plays that entry.

#include "audio/shared_list.h"
#include "larkhome/common/resource_item.h"
#include "ui/kit/box.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace larkhome::ui::kit {
class TextLine;
class VirtualList;
}  // namespace larkhome::ui::kit

namespace larkhome::ui::now_playing {

class QueuePanel : public kit::Box {
    Q_OBJECT
public:
    static constexpr int kRowPitch = 42;

    explicit QueuePanel(std::function<void(std::size_t)> play_index, QWidget* parent = nullptr);

    // Rebinds the rows only when the queue or the current entry changed; the
    // queue is shared with the snapshot, never copied.
    void sync(const audio::SharedList<ResourceItem>& queue, std::optional<std::size_t> current, bool is_zh);
    // Puts `row` in the middle of the list where the list allows, at its next layout.
    void centre_row(std::size_t row);

    [[nodiscard]] kit::VirtualList* list() const { return list_; }

private:
    void bind(QWidget* cell, std::size_t index);

    std::function<void(std::size_t)> play_index_;
    kit::TextLine* title_ = nullptr;
    kit::TextLine* count_ = nullptr;
    kit::VirtualList* list_ = nullptr;
    audio::SharedList<ResourceItem> queue_;
    std::optional<std::size_t> current_;
    bool synced_ = false;
};

}  // namespace larkhome::ui::now_playing
