/*
 * Serves the embedded icons by enum value or by exact path. Two tables of kIconCount entries, the
 * paths here and the bytes defined elsewhere, share the numeric value of IconName as their index.
 * Both enum lookups go through one bounds check, and a path lookup finds the index first and then
 * takes the enum route.
 */
#include "app/icons.h"

namespace larkhome::app {

namespace embedded {
// A bare pointer carries no length, so size sets the end of the span that icon_bytes returns.
struct IconData {
    const unsigned char* bytes;
    std::size_t size;
};
extern const IconData kIcons[kIconCount];
}  // namespace embedded

namespace {
// Indexed by IconName; the same order as LUCIDE_ICONS in CMakeLists.txt.
constexpr std::array<std::string_view, kIconCount> kPaths = {
    "lucide/layout-grid.svg",   "lucide/list-music.svg",    "lucide/music.svg",
    "lucide/film.svg",          "lucide/video.svg",         "lucide/image.svg",
    "lucide/file-text.svg",     "lucide/folder.svg",        "lucide/folder-open.svg",
    "lucide/folder-plus.svg",   "lucide/settings.svg",      "lucide/search.svg",
    "lucide/refresh-cw.svg",    "lucide/play.svg",          "lucide/pause.svg",
    "lucide/skip-back.svg",     "lucide/skip-forward.svg",  "lucide/shuffle.svg",
    "lucide/repeat.svg",        "lucide/volume-2.svg",      "lucide/volume-x.svg",
    "lucide/disc.svg",          "lucide/user.svg",          "lucide/log-out.svg",
    "lucide/shield.svg",        "lucide/globe.svg",         "lucide/zap.svg",
    "lucide/copy.svg",          "lucide/external-link.svg", "lucide/eye.svg",
    "lucide/trash-2.svg",       "lucide/arrow-left.svg",    "lucide/chevron-left.svg",
    "lucide/chevron-right.svg", "lucide/chevron-down.svg",  "lucide/x.svg",
};

std::size_t index_of(IconName icon) {
    const auto i = static_cast<std::size_t>(icon);
    // An IconName cast from an out-of-range number, such as 36, becomes index 0 (the layout-grid
    // icon), so neither table is read past its end.
    return i < kIconCount ? i : 0;
}
}  // namespace

std::string_view icon_path(IconName icon) { return kPaths[index_of(icon)]; }

std::span<const unsigned char> icon_bytes(IconName icon) {
    const auto& data = embedded::kIcons[index_of(icon)];
    return {data.bytes, data.size};
}

std::vector<std::string_view> LhAssets::list(std::string_view path) {
    // The comparison is exact: "lucide/" with a trailing slash lists nothing.
    if (!path.empty() && path != "lucide") return {};
    return {kPaths.begin(), kPaths.end()};
}

std::optional<std::span<const unsigned char>> LhAssets::load(std::string_view path) {
    for (std::size_t i = 0; i < kIconCount; ++i) {
        // The position in kPaths is the enum value, so "lucide/music.svg" at index 2 loads
        // IconName::Music.
        if (kPaths[i] == path) return icon_bytes(static_cast<IconName>(i));
    }
    return std::nullopt;
}

}  // namespace larkhome::app
