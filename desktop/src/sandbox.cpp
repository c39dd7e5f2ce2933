/*
 * Guards file access for requests from outside: it decides which paths may be read, opens them,
 * and creates upload files under unused names. A requested path is first resolved to its canonical
 * form, then check_canonical refuses blocked places and settings files before it looks for a root
 * that contains the path. open_allowed opens the result and puts the descriptor's real path
 * through the same check again. The folders and the root are set before the manager is handed out;
 * the extra shared roots can be replaced later, so they are read and swapped under extra_mutex_.
 */
#include "sandbox.h"

#include "larkhome/common/log.h"
#include "larkhome/common/text.h"
#include "larkhome/common/utf8.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkhome {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::target("larkhome_tovu::sandbox"); }

// For messages and logs only: invalid bytes are replaced, so the text may no longer name the file
// on disk.
std::string show(const fs::path& p) { return utf8::lossy(p.native()); }

// The last component of a path text as the path rules see it: trailing "/" and "." steps do
// not count; nothing when the text ends in ".." or is only the root.
std::optional<std::string_view> last_component(std::string_view text) {
    // Repeats because removing one kind of ending can expose the other: "a/b/./" becomes "a/b/.",
    // then "a/b", and the result is "b".
    for (;;) {
        while (!text.empty() && text.back() == '/') text.remove_suffix(1);
        // A lone "." has no slash before it, so the "/." test below would miss it.
        if (text == ".") return std::nullopt;
        if (text.size() >= 2 && text.substr(text.size() - 2) == "/.") {
            text.remove_suffix(2);
            continue;
        }
        break;
    }
    if (text.empty()) return std::nullopt;
    const auto slash = text.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    // What ".." names can't be read from the text, and as an upload name it would lead out of the
    // category folder.
    if (name == "..") return std::nullopt;
    return name;
}

// Stem and extension of a file name: the extension follows the last dot, unless that dot is
// the name's first character.
std::pair<std::string, std::optional<std::string>> split_name(const std::string& name) {
    // "a.tar.gz" gives "a.tar" and "gz", ".env" is all stem, and "notes." has an empty extension,
    // which is not the same as none: its dot is kept when the name is rebuilt.
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

namespace sandbox {

std::optional<fs::path> normalize_root(std::string_view folder, const platform::Folders& folders) {
    const std::string_view trimmed = utf8::trim(folder);
    // A blank entry must not become a root, since path_within finds every path inside an empty
    // base.
    if (trimmed.empty()) return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::canonical(folders.in_working(fs::path(trimmed)), ec);
    if (!ec) return canonical;
    // Resolving fails for a folder that does not exist. A relative text kept as written matches no
    // canonical path, because those start at "/".
    return fs::path(trimmed);
}

// Compares whole components, so "/home/ann2" is not inside "/home/ann" as it would be by string
// prefix. Links and ".." are not resolved here; callers pass canonical paths.
bool path_within(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        // "a/b/" carries an empty last element; it adds nothing to the prefix.
        if (b->empty() && std::next(b) == base.end()) break;
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

std::optional<std::string> blocked_entry(const fs::path& canonical, const platform::Folders& folders) {
    // The home folder as reported and as resolved: a home reached through a link must not open
    // a way around its private entries.
    std::vector<fs::path> homes;
    if (folders.home) {
        homes.push_back(*folders.home);
        std::error_code ec;
        fs::path real = fs::canonical(*folders.home, ec);
        if (!ec && real != *folders.home) homes.push_back(std::move(real));
    }
    // A system place that holds the home folder does not count inside the home.
    auto in_home_under = [&](const char* prefix) {
        // With the home at "/root", "/root/music/a.mp3" is exempt from the "/root" prefix, while
        // "/root/.ssh" is still caught by the home entries below. With a home under "/var", the
        // rest of "/var" stays blocked.
        return std::any_of(homes.begin(), homes.end(), [&](const fs::path& home) {
            return path_within(home, prefix) && path_within(canonical, home);
        });
    };
    for (const char* prefix : BLOCKED_SYSTEM_PREFIXES)
        if (path_within(canonical, prefix) && !in_home_under(prefix)) return std::string(prefix);
    // The refusal names the entry under the home as reported, even when the resolved home matched.
    // Without a home the list is empty, so the dereference is not reached.
    for (const char* name : BLOCKED_HOME_ENTRIES)
        for (const fs::path& home : homes)
            if (path_within(canonical, home / name)) return (*folders.home / name).native();
    return std::nullopt;
}

}  // namespace sandbox

Result<std::shared_ptr<SandboxManager>> SandboxManager::init(const std::vector<std::string>& shared_folders,
                                                             const platform::Folders& folders) {
    const fs::path root = folders.home ? *folders.home / "Larkhome" : folders.in_working("Larkhome");
    return init_with_root(root, shared_folders, folders);
}

Result<std::shared_ptr<SandboxManager>> SandboxManager::init_with_root(
    const fs::path& root, const std::vector<std::string>& shared_folders, const platform::Folders& folders) {
    std::shared_ptr<SandboxManager> m(new SandboxManager());
    m->folders_ = folders;
    m->settings_files_ = SettingsFiles::find(folders);
    m->audios_ = root / "audios";
    m->videos_ = root / "videos";
    m->images_ = root / "images";
    m->documents_ = root / "documents";
    for (const fs::path& dir : {root, m->audios_, m->videos_, m->images_, m->documents_}) {
        std::error_code ec;
        if (!platform::create_dirs(dir, 0777, ec))
            return Error{"创建沙箱隔离文件夹失败 [" + show(dir) + "]: " + platform::error_text(ec)};
    }
    std::error_code ec;
    // Resolved only after the folders are created, as a missing path has no canonical form.
    // Requests are compared in canonical form, so a root reached through a link would otherwise
    // match none of them. The category folders keep the spelling that was passed in.
    m->root_ = fs::canonical(root, ec);
    if (ec) m->root_ = root;
    for (const auto& text : shared_folders)
        if (auto p = sandbox::normalize_root(text, folders)) m->extra_shared_.push_back(*p);
    logger()->info("🛡️ PC 隔离沙箱初始化成功: {}", show(m->root_));
    return m;
}

void SandboxManager::update_extra_shared(const std::vector<std::string>& shared_folders) {
    std::vector<fs::path> next;
    for (const auto& text : shared_folders)
        if (auto p = sandbox::normalize_root(text, folders_)) next.push_back(*p);
    // The new roots are resolved before locking, so disk access does not hold up readers. The old
    // list is freed after the lock is released, because `next` is declared before it.
    std::unique_lock lock(extra_mutex_);
    extra_shared_.swap(next);
}

// Returns a copy, since a reference would be used after the lock is gone.
std::vector<fs::path> SandboxManager::extra_shared() const {
    std::shared_lock lock(extra_mutex_);
    return extra_shared_;
}

Result<fs::path> SandboxManager::check_canonical(const fs::path& canonical, std::string_view given) const {
    // Tested before any root, so sharing the whole home folder still does not open its ".ssh".
    if (auto entry = sandbox::blocked_entry(canonical, folders_)) {
        logger()->warn("🚨 [安全警报] 拦截试图访问系统敏感路径的请求: {}", show(canonical));
        return Error{"安全策略阻止: 禁止访问敏感目录 " + utf8::lossy(*entry)};
    }
    // The settings file holds the login token, even where it lies inside a shared folder.
    if (settings_files_.matches(canonical)) {
        logger()->warn("🚨 [安全警报] 拦截试图读取配置文件的请求: {}", show(canonical));
        return Error{"安全策略阻止: 禁止访问敏感目录 " + show(canonical)};
    }
    if (sandbox::path_within(canonical, root_)) return canonical;
    {
        std::shared_lock lock(extra_mutex_);
        for (const auto& extra : extra_shared_)
            if (sandbox::path_within(canonical, extra)) return canonical;
    }
    logger()->warn("🚨 [隔离告警] 路径越界已被沙箱阻断: {}", show(canonical));
    // The message uses the name as asked for, while the resolved path goes to the log. If the text
    // has no last component, as with "a/..", it is shown whole.
    const auto name = last_component(given);
    return Error{"安全隔离拦截: 文件 [" + utf8::lossy(name ? *name : given) + "] 不在授权共享沙箱中"};
}

Result<fs::path> SandboxManager::is_path_allowed(std::string_view path) const {
    if (utf8::trim(path).empty()) return Error{"请求路径为空"};
    // System calls stop at the first NUL, so the file reached would not be the one the full text
    // names.
    if (path.find('\0') != std::string_view::npos) return Error{"检测到非法空字符注入，已拦截"};
    std::error_code ec;
    const fs::path canonical = fs::canonical(folders_.in_working(fs::path(path)), ec);
    // A file that does not exist ends here, before the blocked and shared tests.
    if (ec) return Error{"无法解析目标文件路径 [" + utf8::lossy(path) + "]: " + platform::error_text(ec)};
    return check_canonical(canonical, path);
}

Result<SandboxManager::OpenedFile> SandboxManager::open_for_read(std::string_view path) const {
    auto allowed = is_path_allowed(path);
    if (!allowed) return Error{allowed.error()};
    return open_allowed(allowed.value());
}

Result<SandboxManager::OpenedFile> SandboxManager::open_allowed(const fs::path& canonical) const {
    const std::string& given = canonical.native();
    // The canonical path has no link left; a link that appears there now is not followed, and
    // a FIFO or device does not block the open.
    platform::UniqueFd fd(
        ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return Error{"无法打开文件 [" + show(canonical) + "]: " + platform::errno_text(errno)};
    // Asks the descriptor, not the path, so the type and size belong to the file that was opened.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error{"无法读取文件信息 [" + show(canonical) + "]: " + platform::errno_text(errno)};
    if (!S_ISREG(st.st_mode)) return Error{"目标不是普通文件，已拒绝: " + show(canonical)};
    // Judge the file actually opened: a folder on the way may have been swapped meanwhile.
    std::error_code ec;
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
    if (ec) return Error{"无法确认已打开文件的路径 [" + show(canonical) + "]: " + platform::error_text(ec)};
    // O_NOFOLLOW covers only the last component, so a link put in place of a parent folder shows
    // up only here.
    if (auto again = check_canonical(real, given); !again) return Error{again.error()};
    // Non-blocking mode was needed only for the open; whoever receives the descriptor gets
    // ordinary reads.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return OpenedFile{std::move(fd), real, static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> SandboxManager::read_checked_file(const std::string& path,
                                                             std::size_t limit) const {
    auto opened = open_for_read(path);
    if (!opened) return std::nullopt;
    std::error_code ec;
    return platform::read_regular_fd(opened->file.get(), limit, ec);
}

media::LyricFileReader SandboxManager::lyric_reader() const {
    return [this](const std::string& path) { return read_checked_file(path, media::kMaxLyricFileBytes); };
}

Result<SandboxManager::CreatedFile> SandboxManager::safe_create_sandbox_file(
    std::string_view category, std::string_view file_name) const {
    std::string cleaned(file_name);
    // Turns Windows separators into "/", so "C:\music\a.mp3" is stored as "a.mp3" and not under
    // the whole text.
    for (char& c : cleaned)
        if (c == '\\') c = '/';
    std::string name;
    // The name used has no "/" and is not "..", so the file lands directly in the category folder.
    // Texts such as "/" or "..", or a name that is not valid UTF-8, get the fixed name.
    if (auto last = last_component(cleaned); last && !last->empty() && utf8::is_valid(*last))
        name = std::string(*last);
    else
        name = "unnamed_file";

    const std::string lower = text::ascii_lower(category);
    // An unknown category falls through to documents and is not an error.
    const fs::path& dir = lower == "audio"   ? audios_
                          : lower == "video" ? videos_
                          : lower == "image" ? images_
                                             : documents_;
    std::error_code ec;
    if (!platform::create_dirs(dir, 0777, ec)) return Error{"创建分类目录失败: " + platform::error_text(ec)};

    // Creating and testing for existence are one step, so of two uploads with the same name one
    // moves on to a numbered name. Other errors are not examined here; if they persist, the first
    // numbered try reports them.
    if (auto fd = platform::create_exclusive(dir / name, ec, 0666))
        return CreatedFile{std::move(fd), dir / name};

    const auto [stem, ext] = split_name(name);
    const std::string suffix = ext ? "." + *ext : "";
    // "song.mp3" is followed by "song_1.mp3", then "song_2.mp3"; "a.tar.gz" becomes "a.tar_1.gz".
    for (int i = 1; i <= 9999; ++i) {
        const fs::path candidate = dir / fmt::format("{}_{}{}", stem, i, suffix);
        if (auto fd = platform::create_exclusive(candidate, ec, 0666))
            return CreatedFile{std::move(fd), candidate};
        // Only a taken name is worth another number; any other failure would likely repeat for
        // each of them.
        if (ec != std::errc::file_exists) return Error{"创建上传文件失败: " + platform::error_text(ec)};
    }
    return Error{"同名文件数量超过上限，创建失败"};
}

}  // namespace larkhome
