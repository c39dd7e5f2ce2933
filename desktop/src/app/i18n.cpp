/*
 * Turns text ids and ready-made messages into Chinese or English by three routes. Ids index kTexts
 * directly; messages from other parts are recognised by their wording in kKnownTexts, whose
 * templates also recover the number or detail they carry; tunnel status lines go through
 * kTunnelLines and the reconnect rule, and only towards English. The tables are constant and the
 * functions keep no state, so the language depends only on the flag each call is given. A message
 * that neither a table nor the reconnect rule recognises comes back unchanged, which means that
 * rewording a text at its sender without changing its row here silently ends its translation.
 */
#include "app/i18n.h"

#include "app/text_case.h"
#include "larkhome/common/relay_texts.h"
#include "larkhome/common/text_template.h"
#include "larkhome/common/utf8.h"
#include "tunnel/tunnel.h"

#include <array>
#include <utility>
#include <vector>

namespace larkhome::app {

namespace {

// The id serves only the order check below; lookups go by position and never read it. Both views
// refer to string literals, which is why I18n::text can return them without copying.
struct TextPair {
    Text id;
    std::string_view zh;
    std::string_view en;
};

// One row per text, Chinese and English side by side. On Linux the texts that would name a
// macOS program name the file manager instead.
constexpr std::array<TextPair, static_cast<std::size_t>(Text::Count_)> kTexts = {{
    {Text::StatusPreparing, "准备扫描本地目录...", "Preparing local scan..."},
    {Text::StatusScanning, "正在扫描本地目录...", "Scanning shared folders..."},
    {Text::StatusIndexed, "共 {} 个本地资源", "{} local items indexed"},
    {Text::SearchPlaceholder, "搜索本地文件名或所在目录...", "Search files or folders..."},
    {Text::UsernamePlaceholder, "请输入账号", "Username"},
    {Text::PasswordPlaceholder, "请输入密码 (至少6位)", "Password (min. 6 characters)"},
    {Text::NicknamePlaceholder, "昵称（选填）", "Display name (optional)"},
    {Text::ToastUploadSaved, "收到手机上传: {}", "Saved upload from phone: {}"},
    {Text::AuthMissingInput, "请填写账号与密码", "Please enter your username and password"},
    {Text::AuthUsernameLength, "用户名需要 {} 到 {} 个字符", "The username needs {} to {} characters"},
    {Text::AuthUsernameControlChar, "用户名不能包含控制字符",
     "The username must not contain control characters"},
    {Text::AuthPasswordTooShort, "密码至少需要 6 位", "The password needs at least 6 characters"},
    {Text::AuthPasswordTooLong, "密码最多 64 位", "The password can have at most 64 characters"},
    {Text::AuthPasswordTooManyBytes, "密码最多 72 个字节（约 24 个汉字）",
     "The password can have at most 72 bytes (about 24 Chinese characters)"},
    {Text::AuthPasswordHasNul, "密码不能包含空字符", "The password must not contain a NUL character"},
    {Text::AuthAccountGone, "该账号已不存在（可能已在其他设备上注销），请登录其他账号或注册新账号",
     "This account no longer exists (it may have been deleted on another device). Sign in with another "
     "account or create a new one."},
    {Text::ToastWelcome, "登录成功，欢迎 {}", "Welcome, {}"},
    {Text::DeleteMissingPassword, "请输入密码以确认注销账号",
     "Please enter your password to confirm deletion."},
    {Text::ToastAccountDeleted, "账号已从服务器永久注销", "Account permanently deleted from relay"},
    {Text::ToastSignedOut, "已退出当前账号", "Signed out"},
    {Text::FolderPickerPrompt, "选择要共享给手机端的文件夹",
     "Choose a folder to share with your mobile devices"},
    {Text::ToastFolderAlreadyShared, "该目录已在共享列表中", "This folder is already shared"},
    {Text::ToastFolderAdded, "已添加共享目录: {}", "Added shared folder: {}"},
    {Text::ToastFolderRefused, "无法共享该目录: 安全策略禁止访问 {}",
     "This folder cannot be shared: the sandbox protects {}"},
    {Text::ToastFolderRemoved, "已移除共享目录", "Removed shared folder"},
    {Text::ToastScanFailed, "扫描失败，仍显示上次的列表: {}", "Scan failed; the previous list is kept: {}"},
    {Text::ToastFolderUnreachable, "共享目录无法访问，仍显示其中上次扫描到的文件: {}",
     "Shared folder unavailable; the files last found in it are kept: {}"},
    {Text::ToastStartingLocalServer, "正在尝试启动本地服务端...", "Starting local relay server..."},
    {Text::ToastLocalServerStarted, "本地服务端已启动，正在重连隧道",
     "Local server started, reconnecting tunnel"},
    {Text::ToastLocalServerAlreadyRunning, "本地服务端已在运行，正在重连隧道",
     "Local server is already running, reconnecting tunnel"},
    {Text::ToastRemoteServer, "当前配置为远程服务端，非本机地址",
     "Currently configured for a remote relay server"},
    {Text::ToastLocalServerFailed, "启动本地服务失败: {}", "Failed to start local server: {}"},
    {Text::ToastPathMissing, "路径不存在", "Path does not exist"},
    {Text::ToastRevealFailed, "打开文件管理器失败: {}", "Could not open the file manager: {}"},
    {Text::ToastFileMissing, "本地文件不存在或已被移动", "File no longer exists or was moved"},
    {Text::ToastOpeningVideo, "正在调用系统播放器打开: {}", "Opening in system player: {}"},
    {Text::ToastOpeningDefault, "正在用系统默认程序打开: {}", "Opening with default app: {}"},
    {Text::ToastOpenRefusedLaunchable, "该文件打开时会作为程序运行，已改为在文件管理器中显示: {}",
     "This file would run as a program, so it is shown in the file manager instead: {}"},
    {Text::ToastOpenFailed, "无法打开文件: {}", "Could not open the file: {}"},
    {Text::ToastNoOpener, "未找到用于打开文件的程序（已尝试: {}）",
     "No program to open files was found (tried: {})"},
    {Text::ToastNoAudio, "当前列表暂无可播放的音频文件", "No audio tracks found in your library"},
    {Text::ToastPlayingCollection, "开始顺序播放该歌单全部音频", "Playing collection"},
    {Text::ToastPlayingNamedCollection, "正在播放歌单「{}」", "Playing collection \"{}\""},
    {Text::ToastRepeatOff, "已关闭单曲循环", "Repeat off"},
    {Text::ToastRepeatOn, "已开启单曲循环", "Repeat single track on"},
    {Text::ToastSequential, "已切换为顺序播放", "Sequential playback"},
    {Text::ToastShuffleOn, "已开启随机播放", "Shuffle on"},
    {Text::ToastUnmuted, "已恢复音量", "Unmuted"},
    {Text::ToastMuted, "已静音", "Muted"},
    {Text::ToastVolume, "音量: {}%", "Volume: {}%"},
    {Text::TunnelMetricsLine, "状态: {} · 最近心跳: {} · 延迟: {} ms · 重连次数: {}",
     "Status: {} · Last Heartbeat: {} · Latency: {} ms · Retries: {}"},
}};

// The table is indexed by id; a row out of place is a build error, not a wrong text.
constexpr bool table_in_order() {
    // The array is sized by Count_, so a forgotten row does not fail by itself: it leaves a
    // zero-filled row at the end. That row's id is 0, which differs from its index, so this check
    // catches it. A surplus row already fails to compile as one initializer too many.
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        if (static_cast<std::size_t>(kTexts[i].id) != i) return false;
    }
    return true;
}
static_assert(table_in_order(), "kTexts rows must follow the order of Text");

// The fixed texts that other parts send to the window, and their other language: the relay's
// replies (all of relay_text::kAll), the account client's, the tunnel's and the local relay
// launcher's failures and the playback engine's. "{}" is a hole for a number or a detail, which
// is kept (and translated in turn when it is a known text itself). Either side of a row is
// matched, so the relay's English replies read in Chinese too. Rows without a hole are tried
// before the rest, and the rest in this order.
struct KnownText {
    // Holes are filled by position, so both sides of a row need the same number of holes with the
    // same meaning in the same order. A translation that would swap two details has to be worded
    // around that.
    std::string_view zh;
    std::string_view en;
};

// The relay's constants stand in whichever column matches their own language, so some rows have
// them on the right. Among rows with holes the first match wins, so a broad pattern belongs after
// the narrower ones. The last row even begins with a hole and could claim messages meant for other
// rows if it stood earlier.
constexpr KnownText kKnownTexts[] = {
    // relay: the token guard
    {relay_text::kTokenMissing, "Please sign in first (no login token)"},
    {relay_text::kTokenInvalid, "Your session has expired; please sign in again"},
    {"账号已不存在，请重新登录", relay_text::kAccountGone},
    // relay: registration and sign-in
    {relay_text::kPasswordTooManyBytes, "Invalid request: the password is too long (at most 72 bytes)"},
    {relay_text::kPasswordHasNul, "Invalid request: the password must not contain a NUL character"},
    {relay_text::kUsernameHasControlChar,
     "Invalid request: the username must not contain control characters"},
    {relay_text::kTargetHasNul, "Invalid request: the address must not contain a NUL character"},
    {relay_text::kInvalidRequest, "Invalid request: {}"},
    {relay_text::kUsernameTaken, "This username is already taken; sign in or choose another one"},
    {relay_text::kHashFailed, "The relay could not protect the password"},
    {relay_text::kCreateUserFailed, "The relay could not create the account: {}"},
    {relay_text::kRegisterTokenFailed, "The relay could not issue a login credential"},
    {relay_text::kWrongCredentials, "Incorrect username or password"},
    {relay_text::kLoginTokenFailed, "The relay could not issue a login token"},
    {relay_text::kLoginTooSoon, "Too many sign-in attempts; try again in {} seconds"},
    {relay_text::kRegisterTooSoon, "Too many new accounts from this address; try again in {} seconds"},
    {relay_text::kPasswordCheckTooSoon, "Too many password attempts; try again in {} seconds"},
    // relay: the profile and account deletion
    {relay_text::kUserNotFound, "User not found"},
    {"需要输入密码以确认", relay_text::kPasswordConfirmationRequired},
    {"账号不存在", relay_text::kAccountNotFound},
    {"密码错误", relay_text::kIncorrectPassword},
    {"注销账号失败: {}", relay_text::kDeleteFailed},
    // relay: the HTTP layer and its caps
    {relay_text::kTooManyConnections, "Too many connections; please try again later"},
    {relay_text::kBodyUnreadable, "The request could not be read"},
    {relay_text::kBodyReadTimedOut, "The request took too long to arrive"},
    {relay_text::kBodyTooLarge, "The request is too large"},
    {relay_text::kInternalError, "Internal server error"},
    // account client
    {"无法连接服务端{}", "Failed to reach server{}"},
    {"初始化 HTTP 客户端失败: {}", "HTTP client error: {}"},
    {"解析登录响应失败: {}", "Failed to parse the sign-in reply: {}"},
    {"解析注册响应失败: {}", "Failed to parse the sign-up reply: {}"},
    {"解析用户资料失败: {}", "Failed to parse profile: {}"},
    {"登录失败 (HTTP {}): {}", "Sign-in failed (HTTP {}): {}"},
    {"注册失败 (HTTP {}): {}", "Sign-up failed (HTTP {}): {}"},
    {"读取用户资料失败 (HTTP {})", "Profile request failed (HTTP {})"},
    {"注销失败 (HTTP {}): {}", "Delete failed (HTTP {}): {}"},
    // tunnel
    {"WebSocket 连接超时", "WebSocket connection timed out"},
    {"WebSocket 连接已关闭", "WebSocket connection closed"},
    {"服务端主动关闭隧道", "The relay closed the tunnel"},
    {"心跳发送失败", "The heartbeat could not be sent"},
    {"服务端地址无效: {}", "Invalid server address: {}"},
    {"认证失败: {}", "Authentication failed: {}"},
    {"WebSocket 握手失败: {}", "WebSocket handshake failed: {}"},
    {"隧道读取异常: {}", "Tunnel read error: {}"},
    {"启动本地服务任务异常: {}", "Starting the local server failed unexpectedly: {}"},
    // local relay launcher
    {"未找到本地服务端程序 larkhome-server，请先构建服务端或检查安装包完整性",
     "The local relay program larkhome-server was not found; build the relay or check the installation"},
    {"桌面端正在退出，未启动本地服务端", "The desktop is quitting, so the local relay was not started"},
    {"无法打开服务端日志文件 ({}): {}", "Could not open the relay's log file ({}): {}"},
    {"复制日志文件句柄失败: {}", "Could not duplicate the log file handle: {}"},
    {"启动本地服务端失败 ({}): {}", "Could not start the local relay ({}): {}"},
    {"已拉起本地服务端，但端口 {} 在 3 秒内未就绪，请查看 {}",
     "The local relay was started, but port {} was not ready within 3 seconds; see {}"},
    // playback engine
    {"系统音频输出设备不可用", "The system audio output device is unavailable"},
    {"转换超时", "conversion timed out"},
    {"创建音频流失败: {}", "Could not create the audio stream: {}"},
    {"无法打开音频文件: {}", "Could not open the audio file: {}"},
    {"音频解码失败 ({}; 兼容转换: {})", "Audio decoding failed ({}; fallback conversion: {})"},
    {"音频加载失败: {}", "Could not load the audio: {}"},
    {"创建音频缓存目录失败: {}", "Could not create the audio cache folder: {}"},
    {"写入音频缓存失败: {}", "Could not write the audio cache: {}"},
    {"打开兼容音频缓存失败: {}", "Could not open the converted audio: {}"},
    {"兼容 WAV 解码失败: {}", "Could not decode the converted WAV: {}"},
    {"无法执行 {}: {}", "Could not run {}: {}"},
    {"{} 返回失败: {}", "{} reported an error: {}"},
};

// The English lines of the tunnel's known status texts.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTunnelLines = {{
    {"未连接", "Disconnected"},
    {"等待登录账号", "Sign in required"},
    {"本地服务未启动", "Local server stopped"},
    {"中继隧道已连通", "Relay Connected"},
    {"正在启动本地服务...", "Starting local server..."},
    {"正在连接中继服务...", "Connecting to relay..."},
    {"登录已失效，请重新登录", "Session expired"},
}};

// A row should have holes on both sides or on neither. One with a hole only in its English text
// would be passed over by both loops of translate_known.
bool has_hole(std::string_view text) { return text.find("{}") != std::string_view::npos; }

// `message` in the chosen language when it is a known text; the holes of a known template are
// translated in turn while `depth` allows.
std::string translate_known(std::string_view message, bool zh, int depth) {
    for (const auto& row : kKnownTexts) {
        // Whole texts must be tried before templates because a template may fit them too. "Invalid
        // request: the password is too long (at most 72 bytes)" also fits "Invalid request: {}";
        // taken that way, its detail would be no known text and would stay English in a Chinese
        // window.
        if (!has_hole(row.zh) && !has_hole(row.en) && (message == row.zh || message == row.en))
            return std::string(zh ? row.zh : row.en);
    }
    for (const auto& row : kKnownTexts) {
        if (!has_hole(row.zh)) continue;
        // Both sides are tried whatever the target language is. A message already in that language
        // is matched and rebuilt as well, which lets a detail in the other language inside it be
        // translated.
        for (const std::string_view side : {row.zh, row.en}) {
            auto holes = text::match_template(side, message);
            if (!holes) continue;
            std::vector<std::string> details;
            details.reserve(holes->size());
            // Example for English: "音频加载失败: 系统音频输出设备不可用" matches a template with one hole, the
            // hole is itself a known text, and the result is "Could not load the audio: The system
            // audio output device is unavailable". A detail that is not known, such as a path,
            // comes back as it was. At depth 0 the holes are copied without a lookup, which bounds
            // the recursion.
            for (const std::string_view hole : *holes)
                details.push_back(depth > 0 ? translate_known(hole, zh, depth - 1) : std::string(hole));
            // The views point into the strings of `details`, so they are built only once that
            // vector is complete, and it must stay unchanged until fill returns.
            const std::vector<std::string_view> views(details.begin(), details.end());
            return text::fill(zh ? row.zh : row.en, views);
        }
    }
    return std::string(message);
}

// Builds the English line from the attempt number in the Chinese one. "重连中 (第 3 次)" leaves "3 次)"
// after the first marker, then "3" once cut at " 次", and gives "Reconnecting (#3)...". The spaces
// belong to the markers: "第3次" is not recognised and gives the plain "Reconnecting...". The number
// is not checked to be numeric.
std::string reconnect_line_en(std::string_view message) {
    constexpr std::string_view kAttempt = "第 ";
    const auto at = message.find(kAttempt);
    if (at == std::string_view::npos) return "Reconnecting...";
    std::string_view piece = message.substr(at + kAttempt.size());
    // Only the text up to a second marker counts, so with two attempt numbers in the line the
    // first one is shown.
    if (const auto next = piece.find(kAttempt); next != std::string_view::npos) {
        piece = piece.substr(0, next);
    }
    // Without " 次" the whole remaining piece is kept. The cuts are byte offsets, but they fall at
    // the edges of complete markers, so no UTF-8 character is split.
    if (const auto times = piece.find(" 次"); times != std::string_view::npos) {
        piece = piece.substr(0, times);
    }
    return "Reconnecting (#" + std::string(utf8::trim(piece)) + ")...";
}

}  // namespace

const char* lang_code(Lang lang) { return lang == Lang::Zh ? "zh" : "en"; }

// The size test compares the trimmed text, so " ZH " counts as Chinese, while "zh-CN" with its
// five bytes and an empty setting both mean English.
bool is_zh_setting(std::string_view language_setting) {
    const std::string_view t = utf8::trim(language_setting);
    return t.size() == 2 && ascii_lower(t) == "zh";
}

// Count_ or any larger value cast to Text yields an empty view instead of a read past the table.
std::string_view I18n::text(Text id) const {
    const auto i = static_cast<std::size_t>(id);
    if (i >= kTexts.size()) return {};
    return zh ? kTexts[i].zh : kTexts[i].en;
}

// Meant for templates with one hole. AuthUsernameLength has two, so its second "{}" would remain
// visible; such texts need fill with all their arguments, as in tunnel_metrics_line.
std::string I18n::format(Text id, std::string_view arg) const { return fill(text(id), {arg}); }

// Depth 2 translates the message, its details and the details inside those; anything nested deeper
// keeps its wording.
std::string I18n::known_text(std::string_view message) const { return translate_known(message, zh, 2); }

// The percent is printed as given, without clamping: 80 reads "Volume: 80%", and a value outside 0
// to 100 would show as such.
std::string I18n::toast_volume_pct(std::int32_t percent) const {
    return format(Text::ToastVolume, std::to_string(percent));
}

// Table lines must match in full, while a reconnect line is recognised by its beginning because
// its attempt number varies. This covers the status message only; prepare_frame sends the tunnel's
// last_error through known_text instead.
std::string translate_tunnel_message_en(std::string_view message) {
    for (const auto& [zh_line, en_line] : kTunnelLines) {
        if (message == zh_line) return std::string(en_line);
    }
    if (message.starts_with("重连中")) return reconnect_line_en(message);
    return std::string(message);
}

// Unlike known_text this works in one direction: with `zh` set, an English status message stays
// English.
std::string I18n::translate_tunnel_status(const tunnel::TunnelStats& stats) const {
    return zh ? stats.message : translate_tunnel_message_en(stats.message);
}

// The arguments follow the hole order shared by both language versions of the template: status,
// heartbeat, latency, retries. Reordering one version would put values under the wrong labels. The
// named strings own the text while fill reads it.
std::string I18n::tunnel_metrics_line(const tunnel::TunnelStats& stats) const {
    const std::string status = translate_tunnel_status(stats);
    // Before a first heartbeat is recorded the field is empty, and the dash keeps its label from
    // standing without a value.
    const std::string heartbeat = stats.last_heartbeat.empty() ? "-" : stats.last_heartbeat;
    // The cast selects an integer overload of to_string, so the latency prints as a whole number
    // without decimals.
    const std::string latency = std::to_string(static_cast<std::int64_t>(stats.latency_ms));
    const std::string retries = std::to_string(stats.reconnect_attempts);
    return fill(text(Text::TunnelMetricsLine), {status, heartbeat, latency, retries});
}

}  // namespace larkhome::app
