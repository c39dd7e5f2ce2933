/*
 * Keeps the wording of these views apart from their widgets, as compile-time constants that need
 * no setup. A view picks one side of a Pair with its language flag, and the settings page does so
 * on each sync, so a language change needs no new widgets. Texts with "{}" are templates whose
 * values go in by position, so both languages of a pair must expect the same values in the same
 * order.
 */
#pragma once
// The fixed texts of the lyrics drawer, the folders view and the settings page, each a
// Chinese and English pair picked by the frame's language flag.
#include "ui/view_texts.h"

namespace larkhome::ui::texts {

// Lyrics and queue drawer.
inline constexpr Pair kDrawerTitle{"歌词与播放队列", "Lyrics & Queue"};
inline constexpr Pair kDrawerHide{"收起", "Hide"};
inline constexpr Pair kDrawerLyricsHeading{"滚动歌词（点击跳转）", "Synced Lyrics (Click to Seek)"};
inline constexpr Pair kDrawerNoLyrics{"当前曲目未匹配到同目录 .lrc 或 .srt 歌词文件",
                                      "No matching .lrc or .srt lyric file found in this folder"};
// Takes one value, in the parentheses.
inline constexpr Pair kDrawerQueueHeading{"播放队列 ({})", "Playing Queue ({})"};
// A plain string and not a Pair, since it holds only placeholders and punctuation that read the
// same in both languages.
inline constexpr const char* kDrawerQueueRow = "{}. {}";

// Folders view.
inline constexpr Pair kSandboxTitle{"默认隔离媒体沙箱", "Isolated Media Sandbox (~/Larkhome)"};
// The folder name is written out in both languages and is not a placeholder, so it does not follow
// a change of the real location.
inline constexpr Pair kSandboxBody{
    "手机端远程上传的文件全部隔离保存在 ~/Larkhome 分类目录下，严格阻断目录穿越与系统敏感路径访问。",
    "Files backed up from your phone are stored safely inside ~/Larkhome subfolders. Directory "
    "traversal and symlinks outside your allowlist are strictly blocked."};
// The root comes first, then audio, videos, photos and documents. A row carries no key, only its
// two labels, so its position is all that tells it apart; keep the order when editing.
inline constexpr Pair kSandboxRows[] = {
    {"隔离沙箱根目录", "Sandbox Root"},
    {"手机上传音频目录", "Mobile Uploads \u00B7 Audio"},
    {"手机上传视频目录", "Mobile Uploads \u00B7 Videos"},
    {"手机上传照片目录", "Mobile Uploads \u00B7 Photos"},
    {"手机上传文档目录", "Mobile Uploads \u00B7 Documents"},
};
inline constexpr Pair kOpenFolder{"打开目录", "Open Folder"};
inline constexpr Pair kSharedTitle{"额外共享目录白名单", "Shared Folder Allowlist"};
inline constexpr Pair kChooseFolder{"选择文件夹", "Choose Folder"};
inline constexpr Pair kSharedHint{
    "尚未添加额外共享目录，点击右上角「选择文件夹」把本地音乐、视频或照片目录共享给手机。",
    "No custom folders added yet. Click \"Choose Folder\" above to share music, audiobooks, "
    "movies, or photos from anywhere on your computer."};
inline constexpr Pair kOpen{"打开", "Open"};
inline constexpr Pair kRemove{"移除", "Remove"};
// After the path of a shared folder that could not be opened at the last scan.
inline constexpr Pair kFolderUnreachable{"无法访问，保留上次扫描的文件",
                                         "unavailable, last scanned files kept"};

// Settings and relay status page.
inline constexpr Pair kLanguageTitle{"界面语言 / Language", "Interface Language / 界面语言"};
inline constexpr Pair kLanguageBody{"支持一键在英文 (English) 与简体中文之间实时切换。",
                                    "Switch immediately between English and Simplified Chinese."};
inline constexpr Pair kPrivacyTitle{"隐私与数据主权", "Privacy & Data Ownership"};
inline constexpr Pair kPrivacyBadge{"文件 100% 保存在你的电脑 · 零云端留存",
                                    "100% Stored on Your PC \u00B7 Zero Cloud Retention"};
inline constexpr Pair kPrivacyBody{
    "让电脑成为你的随身私有云。无需 NAS，零云端存储。中继节点仅按需转发实时分块，不在服务端落地保存任何原文件。",
    "Your PC is Your Private Cloud. No NAS required. Zero Cloud Storage. Files are streamed "
    "directly on demand through your relay without saving copies on remote servers."};
// Takes the display name, then the user name. Nickname "Mia" and user name "mia01" give "Signed in
// as Mia (@mia01)"; without a nickname the user name fills both places.
inline constexpr Pair kSignedInAs{"当前账号: {} (@{})", "Signed in as {} (@{})"};
inline constexpr Pair kNotSignedIn{"尚未登录账号", "Not signed in"};
inline constexpr Pair kAccountIdLabel{"账号 ID", "Account ID"};
// Takes the translated label, then the id, as in "Account ID: 42". The settings page reads it as
// Latin-1, so the template itself must stay within that character set.
inline constexpr const char* kAccountIdChip = "{}: {}";
inline constexpr Pair kCopyId{"复制 ID", "Copy ID"};
inline constexpr Pair kAccountIdCopied{"账号 ID 已复制", "Account ID copied"};
// Takes the device name, then the device id.
inline constexpr Pair kDeviceLine{"设备名称: {} · 设备 ID: {}", "Device: {} \u00B7 ID: {}"};
// This and kSwitchAccount label the same button, signed out and signed in.
inline constexpr Pair kSignInNow{"立即登录", "Sign In"};
inline constexpr Pair kSwitchAccount{"切换账号", "Switch Account"};
inline constexpr Pair kSignOut{"退出", "Sign Out"};
inline constexpr Pair kDeleteAccount{"注销账号", "Delete Account"};
inline constexpr Pair kRelayTitle{"反向隧道连接状态", "Reverse Tunnel Status"};
// Labels the button that gives way to the kLocalServerRunning mark once the server runs; the page
// shows at most one of the two.
inline constexpr Pair kStartLocalServer{"启动本地服务", "Start Local Server"};
inline constexpr Pair kLocalServerRunning{"本地服务运行中", "Local Server Running"};
inline constexpr Pair kReconnect{"立即重连", "Reconnect"};
// Shown as a toast right after the press. It tells of an attempt, not of a result.
inline constexpr Pair kReconnecting{"正在触发隧道重连...", "Reconnecting tunnel..."};
// Takes the tunnel's last error text as it is; only the words around it are translated.
inline constexpr Pair kDiagnostics{"连接诊断: {}", "Diagnostics: {}"};
inline constexpr Pair kRelayFooter{
    "本地媒体中心 · 支持音频内建播放、歌词同步与手机端远程中继访问",
    "Your PC stays in control: local audio player, synced lyrics, and on-demand mobile streaming."};
inline constexpr Pair kShortcutsTitle{"快捷键速查", "Keyboard Shortcuts"};

// One row of the shortcut list: the key's name is the same in both languages, only the description
// is translated.
struct Shortcut {
    const char* key;
    Pair description;
};
// The settings page builds one tile per row and later fills the descriptions by the same index, so
// its array of labels must have as many entries as this table. The arrows are not Latin-1, which
// is why the keys are read as UTF-8.
inline constexpr Shortcut kShortcuts[] = {
    {"Space", {"播放 / 暂停", "Play / Pause"}},
    {"N / P", {"下一曲 / 上一曲", "Next / Previous track"}},
    {"\u2190 / \u2192", {"快退 / 快进 5 秒（或切换大图）", "Seek -5s / +5s (or switch photos)"}},
    {"\u2191 / \u2193", {"音量 +10% / -10%", "Volume +10% / -10%"}},
    {"M", {"静音 / 取消静音", "Mute / Unmute"}},
    {"Esc", {"收起黑胶页或关闭弹窗", "Close Vinyl Player / Modal"}},
};

// Sign-in dialog.
inline constexpr Pair kSignInTitle{"登录 Quillnest 账号", "Sign In to Quillnest"};
inline constexpr Pair kRegisterTitle{"注册 Quillnest 账号", "Create Quillnest Account"};
// The same sentences open kPrivacyBody; a new wording belongs in both places.
inline constexpr Pair kAuthSubtitle{"让电脑成为你的随身私有云。无需 NAS，零云端存储。",
                                    "Your PC is Your Private Cloud. No NAS required. Zero Cloud Storage."};
inline constexpr Pair kTabLogin{"账号登录", "Sign In"};
inline constexpr Pair kTabRegister{"新账号注册", "Create Account"};
inline constexpr Pair kSubmitLogin{"登录并连接", "Sign In & Connect"};
inline constexpr Pair kSubmitRegister{"注册并连接", "Create Account & Connect"};
inline constexpr Pair kAuthBusy{"处理中...", "Connecting..."};

// Delete-account dialog.
inline constexpr Pair kDeleteTitle{"永久注销 Quillnest 账号", "Permanently Delete Account"};
// Tells the user what is deleted and what stays, so the text has to follow any change in what the
// deletion does.
inline constexpr Pair kDeleteBody{
    "此操作会立即从服务器永久清除你的账号凭据、绑定设备记录及云端索引元数据，但不会删除你电脑本地的任何媒体文件。请输入当前密码确认。",
    "This immediately deletes your user account, linked device records, and cloud metadata index "
    "from the relay server. Your local PC media files remain untouched. Enter your password to "
    "confirm."};
inline constexpr Pair kCancel{"取消", "Cancel"};
inline constexpr Pair kDeleteConfirm{"确认永久注销", "Permanently Delete"};
inline constexpr Pair kDeleteBusy{"正在注销...", "Deleting..."};

// Each "{}" of `templ` replaced, in order, by the next value.
inline QString fill_all(QString templ, std::initializer_list<QString> values) {
    // Where the search for the next placeholder starts. `templ` is the function's own copy, so the
    // caller's string stays as it was.
    int from = 0;
    for (const QString& v : values) {
        const int at = templ.indexOf(QLatin1String("{}"), from);
        // More values than placeholders: the rest are dropped. With too few values the left-over
        // "{}" stay in the text.
        if (at < 0) break;
        templ.replace(at, 2, v);
        // Continues behind the inserted value, so a "{}" inside a value is not filled. "{} (@{})"
        // with "a{}" and "b": the first value goes in at 0, the search resumes at 3, finds the
        // placeholder at 6 and gives "a{} (@b)".
        from = at + static_cast<int>(v.size());
    }
    return templ;
}

}  // namespace larkhome::ui::texts
