/*
 * Plain functions without state that turn an item's type and the audio snapshot into what a card
 * shows and where playback or paging starts.
 */
#include "ui/views/library_rows.h"

namespace larkhome::ui::views {

using Icon = app::IconName;

RowKind row_kind(std::string_view type) {
    if (type == "audio") return RowKind::Audio;
    if (type == "video") return RowKind::Video;
    if (type == "image") return RowKind::Image;
    return RowKind::Other;
}

// A current track that is paused keeps the speaker icon but offers "Play" again; only current and
// playing together give "Playing" with the pause icon.
RowLook row_look(RowKind kind, bool current, bool playing) {
    switch (kind) {
        case RowKind::Audio:
            if (current && playing)
                return {0xEFF6FF,  Icon::Volume2, 0x2563EB, "播放中",
                        "Playing", Icon::Pause,   0x2563EB, 0xFFFFFF};
            return {0xEFF6FF, current ? Icon::Volume2 : Icon::Music,
                    0x2563EB, "播放",
                    "Play",   Icon::Play,
                    0x2563EB, 0xFFFFFF};
        case RowKind::Video:
            return {0xF5F3FF,      Icon::Video, 0x7C3AED, "系统播放器",
                    "Open Player", Icon::Play,  0x2563EB, 0xFFFFFF};
        case RowKind::Image:
            return {0xECFDF5, Icon::Image, 0x10B981, "预览大图", "View Photo", Icon::Eye, 0xEFF6FF, 0x2563EB};
        case RowKind::Other: break;
    }
    return {0xFFFBEB,    Icon::FileText,     0xF59E0B, "默认打开",
            "Open File", Icon::ExternalLink, 0xEFF6FF, 0x2563EB};
}

std::optional<std::string> current_track_id(const audio::AudioSnapshot& snapshot) {
    // The index is checked before it is used: index 3 in a queue of 3 gives no current track.
    if (!snapshot.current_index || *snapshot.current_index >= snapshot.queue.size()) return std::nullopt;
    return snapshot.queue[*snapshot.current_index].id;
}

std::size_t index_of_id(const std::vector<ResourceItem>& items, const std::string& id) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].id == id) return i;
    // A missing id looks the same as a match in first place, so the caller cannot tell them apart.
    return 0;
}

}  // namespace larkhome::ui::views
