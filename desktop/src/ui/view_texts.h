#pragma once
// The fixed texts of the window frame (sidebar, top bar, content area), each a Chinese and
// English pair picked by the frame's language flag.
#include "app/nav.h"

#include <QString>

namespace larkhome::ui::texts {

struct Pair {
    const char* zh;
    const char* en;
    [[nodiscard]] QString pick(bool is_zh) const { return QString::fromUtf8(is_zh ? zh : en); }
};

inline constexpr const char* kBrandTitle = "Quillnest";
inline constexpr Pair kBrandSubtitle{"家庭私有云桌面端", "PC Private Cloud"};

// Sidebar labels, in NavTab order.
inline constexpr Pair kNavLabels[] = {
    {"全部资源", "All Media"},      {"歌单与专辑", "Collections"},      {"音乐与音频", "Music & Audio"},
    {"视频（系统打开）", "Videos"}, {"照片相册", "Photos & Gallery"},   {"文档与文件", "Documents & Files"},
    {"共享目录", "Shared Folders"}, {"设置与状态", "Settings & Relay"},
};
inline constexpr Pair kSignInToSync{"点击登录账号", "Sign in to sync"};
inline constexpr Pair kAccountSwitch{"切换", "Switch"};
inline constexpr Pair kAccountSignIn{"登录", "Sign in"};

// Top bar titles, in NavTab order (Playlists without an open collection).
inline constexpr Pair kSectionTitles[] = {
    {"全部本地资源", "All Local Media"},
    {"歌单与专辑", "Collections & Playlists"},
    {"音乐与音频", "Music & Audiobooks"},
    {"视频（点击调用系统播放器）", "Videos (Open with System Player)"},
    {"照片相册", "Photos & Gallery"},
    {"文档与文件", "Documents & Files"},
    {"共享目录与沙箱", "Shared Folders & Sandbox"},
    {"服务设置与隧道状态", "Settings & Relay Status"},
};
inline constexpr Pair kCollectionTitle{"歌单 · {}", "Collection · {}"};
inline constexpr Pair kCountItems{"{} 项", "{} items"};
inline constexpr const char* kOneItem = "1 item";
inline constexpr Pair kSortLabels[] = {{"默认", "Recent"}, {"名称", "Name"}, {"大小", "Size"}};
inline constexpr Pair kAddFolder{"添加共享目录", "Add Folder"};
inline constexpr Pair kRescan{"刷新扫描", "Rescan"};
inline constexpr Pair kScanning{"扫描中...", "Scanning..."};

// Empty state.
inline constexpr Pair kEmptyTitle{"暂无可展示的资源", "No Shared Media Yet"};
inline constexpr Pair kEmptyBody{
    "请将文件放入 ~/Larkhome 目录，或点击「添加共享目录」导入已有文件夹",
    "Drop files into ~/Larkhome or click \"Add Folder\" to share existing folders from your computer."};

// "{}" replaced by `value`.
inline QString fill(const QString& templ, const QString& value) {
    QString out = templ;
    const int at = out.indexOf(QLatin1String("{}"));
    if (at >= 0) out.replace(at, 2, value);
    return out;
}

}  // namespace larkhome::ui::texts
