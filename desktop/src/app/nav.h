#pragma once
// The sidebar sections and list orders of the window, with the names the views put into
// element ids ("nav-All", "sort-SizeDesc").
#include <array>
#include <cstdint>

namespace larkhome::app {

enum class NavTab : std::uint8_t { All, Playlists, Audio, Video, Images, Files, Folders, Status };

inline constexpr std::array<NavTab, 8> kNavTabs = {NavTab::All,     NavTab::Playlists, NavTab::Audio,
                                                   NavTab::Video,   NavTab::Images,    NavTab::Files,
                                                   NavTab::Folders, NavTab::Status};

enum class SortMode : std::uint8_t {
    Recent,    // scan order
    Name,      // Unicode lower-cased name, byte order
    SizeDesc,  // largest first
};

inline constexpr std::array<SortMode, 3> kSortModes = {SortMode::Recent, SortMode::Name, SortMode::SizeDesc};

// "All", "Playlists", ... exactly the identifier.
inline constexpr const char* nav_tab_name(NavTab tab) {
    constexpr const char* names[] = {"All",    "Playlists", "Audio",   "Video",
                                     "Images", "Files",     "Folders", "Status"};
    return names[static_cast<std::uint8_t>(tab) < 8 ? static_cast<std::uint8_t>(tab) : 0];
}

// "Recent", "Name" or "SizeDesc".
inline constexpr const char* sort_mode_name(SortMode mode) {
    constexpr const char* names[] = {"Recent", "Name", "SizeDesc"};
    return names[static_cast<std::uint8_t>(mode) < 3 ? static_cast<std::uint8_t>(mode) : 0];
}

}  // namespace larkhome::app
