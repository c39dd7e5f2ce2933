#pragma once
// The embedded icon set (36 SVG files of the lucide-static package, compiled in at build time)
// and the asset source that serves them by exact path, such as "lucide/play.svg".
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace larkhome::app {

enum class IconName : std::uint8_t {
    LayoutGrid,
    ListMusic,
    Music,
    Film,
    Video,
    Image,
    FileText,
    Folder,
    FolderOpen,
    FolderPlus,
    Settings,
    Search,
    RefreshCw,
    Play,
    Pause,
    SkipBack,
    SkipForward,
    Shuffle,
    Repeat,
    Volume2,
    VolumeX,
    Disc,
    User,
    LogOut,
    Shield,
    Globe,
    Zap,
    Copy,
    ExternalLink,
    Eye,
    Trash2,
    ArrowLeft,
    ChevronLeft,
    ChevronRight,
    ChevronDown,
    X,
};

inline constexpr std::size_t kIconCount = 36;

// "lucide/<kebab-name>.svg"; static text, never copied.
std::string_view icon_path(IconName icon);

// The embedded bytes of one icon (the published file, unchanged).
std::span<const unsigned char> icon_bytes(IconName icon);

// The asset source of the window. Pure lookups over constant data; never fail.
class LhAssets {
public:
    // "" or "lucide": every icon path in IconName order; any other path: nothing.
    static std::vector<std::string_view> list(std::string_view path);
    // The bytes of the file whose path equals `path` exactly (case-sensitive, no
    // normalisation); nothing for any other path.
    static std::optional<std::span<const unsigned char>> load(std::string_view path);
};

}  // namespace larkhome::app
