#include "scanner.h"

#include "larkhome/common/log.h"
#include "larkhome/common/media_types.h"
#include "larkhome/common/text.h"
#include "larkhome/common/utf8.h"
#include "platform/fs.h"
#include "sandbox.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkhome::scanner {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::target("larkhome_tovu::scanner"); }

constexpr const char* kDefaultFolder = "默认目录";

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Skip rules for entries below a root.
bool skipped(std::string_view name, bool is_dir) {
    if (!name.empty() && name.front() == '.') return true;
    if (name == "node_modules" || name == "$RECYCLE.BIN") return true;
    if (!is_dir) return false;
    if (name == "__MACOSX" || name == "Library") return true;
    static constexpr std::string_view kBundles[] = {
        ".app", ".photoslibrary", ".framework", ".xcodeproj", ".xcworkspace", ".bundle", ".kext", ".plugin"};
    const std::string lower = text::ascii_lower(name);
    for (auto suffix : kBundles)
        if (ends_with(lower, suffix)) return true;
    return false;
}

// The extension after the last dot, unless that dot is the first character.
std::optional<std::string_view> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string to_decimal(unsigned __int128 v) {
    if (v <= std::numeric_limits<std::uint64_t>::max()) return std::to_string(static_cast<std::uint64_t>(v));
    std::string s;
    while (v > 0) {
        s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return std::string(s.rbegin(), s.rend());
}

// One folder being walked: its descriptor (for *at calls), its path and its remaining entries.
struct Frame {
    platform::UniqueFd fd;
    std::string path;    // path bytes as the walk reached it
    std::string real;    // canonical path, for the refused-location test
    std::string folder;  // the `folder` value of the files directly inside
    std::vector<std::pair<std::string, unsigned char>> entries;  // name, d_type
    std::size_t next = 0;
};

// Reads a whole folder listing in the file system's order. Takes ownership of `fd`.
bool list_folder(int fd, std::vector<std::pair<std::string, unsigned char>>& out) {
    const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return false;
    DIR* dir = ::fdopendir(dup_fd);
    if (!dir) {
        ::close(dup_fd);
        return false;
    }
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        out.emplace_back(e->d_name, e->d_type);
    }
    ::closedir(dir);
    return true;
}

// `dir` + "/" + `name` into `out`, whose capacity is reused.
void join_into(std::string& out, const std::string& dir, std::string_view name) {
    out.assign(dir);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
}

std::string join(const std::string& dir, std::string_view name) {
    std::string out;
    join_into(out, dir, name);
    return out;
}

// True when `bytes` is valid UTF-8; plain ASCII (most paths) is checked eight bytes at a time.
bool is_utf8(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ull) return utf8::is_valid(bytes.substr(i));
    }
    for (; i < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) return utf8::is_valid(bytes.substr(i));
    return true;
}

// Bytes as UTF-8 text; valid names (nearly all) are copied as they are.
std::string as_text(std::string_view bytes) {
    return is_utf8(bytes) ? std::string(bytes) : utf8::lossy(bytes);
}

// The path texts met so far across all roots: a file reached through two overlapping roots,
// or two names that read the same once invalid bytes are replaced, counts once. The texts are
// kept back to back in one buffer and found through an open-addressing table of their hashes,
// so recording a path costs no allocation of its own.
class SeenPaths {
public:
    SeenPaths() : slots_(kInitialSlots) {}

    // Records `text`; false when it was recorded before.
    bool insert(std::string_view text) {
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        const std::uint64_t hash = hash_of(text);
        for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[i];
            if (slot.length == kEmpty) {
                slot = {hash, texts_.size(), text.size()};
                texts_.append(text);
                ++used_;
                return true;
            }
            if (slot.hash == hash && slot.length == text.size() &&
                std::string_view(texts_).substr(slot.begin, slot.length) == text)
                return false;
        }
    }

private:
    static constexpr std::size_t kInitialSlots = 4096;
    static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
    struct Slot {
        std::uint64_t hash = 0;
        std::size_t begin = 0;
        std::size_t length = kEmpty;
    };

    static std::uint64_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

    void grow() {
        std::vector<Slot> bigger(slots_.size() * 2);
        for (const Slot& slot : slots_) {
            if (slot.length == kEmpty) continue;
            std::size_t i = slot.hash & (bigger.size() - 1);
            while (bigger[i].length != kEmpty) i = (i + 1) & (bigger.size() - 1);
            bigger[i] = slot;
        }
        slots_.swap(bigger);
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::string texts_;
};

class Walker {
public:
    Walker(std::vector<ResourceItem>& out, SeenPaths& seen, std::uint64_t user_id,
           const std::string& device_id, const platform::Folders& folders,
           std::chrono::steady_clock::time_point start, std::chrono::nanoseconds budget)
        : out_(out),
          seen_(seen),
          user_id_(user_id),
          device_id_(device_id),
          folders_(folders),
          settings_files_(SettingsFiles::find(folders)),
          start_(start),
          budget_(budget) {}

    [[nodiscard]] bool over_budget() const { return std::chrono::steady_clock::now() - start_ >= budget_; }

    // Walks one root; false when the budget ran out.
    // `root_text` names the root in the records; `location` is where it is on disk (a relative
    // text resolved against the working folder).
    // `shares_paths`: another root's texts may start like this one's, so every text of this
    // walk is checked against the texts met before.
    bool walk(const std::string& root_text, const fs::path& location, bool shares_paths) {
        checking_ = shares_paths;
        root_first_item_ = out_.size();
        pending_ = 0;
        platform::UniqueFd root_fd(::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
        // The root itself is an entry of the walk.
        if (over_budget()) return false;
        if (!root_fd) return true;
        std::error_code ec;
        fs::path real = fs::canonical(location, ec);
        if (ec) return true;
        if (auto entry = sandbox::blocked_entry(real, folders_)) {
            logger()->warn("⚠️ 跳过受保护目录: {}", utf8::lossy(root_text));
            return true;
        }
        std::vector<Frame> stack;
        push(stack, std::move(root_fd), root_text, real.native());

        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next >= top.entries.size()) {
                stack.pop_back();
                continue;
            }
            // A reference: `top` and `name` are not used once a child frame is pushed.
            const auto& [name, dtype] = top.entries[top.next++];
            --pending_;
            if (over_budget()) return false;

            struct stat st {};
            bool have_stat = false;
            bool is_dir = dtype == DT_DIR;
            if (dtype == DT_UNKNOWN) {
                if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                have_stat = true;
                is_dir = S_ISDIR(st.st_mode);
            }
            if (skipped(name, is_dir)) continue;

            if (is_dir) {
                std::string path = join(top.path, name);
                std::string real_child = join(top.real, name);
                if (sandbox::blocked_entry(real_child, folders_)) continue;
                platform::UniqueFd child(
                    ::openat(top.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!child) continue;  // unreadable or replaced: passed over
                push(stack, std::move(child), std::move(path), std::move(real_child));
                continue;
            }
            // The settings file holds the login token: never listed, wherever it lies.
            if (settings_files_.matches(top.real, name)) continue;
            add_file(top, name, have_stat ? &st : nullptr);
        }
        return true;
    }

private:
    void push(std::vector<Frame>& stack, platform::UniqueFd fd, std::string path, std::string real) {
        Frame f;
        if (!list_folder(fd.get(), f.entries)) return;
        // Room for every entry met so far: the list grows in a few large steps, each moving the
        // records made before it once, not in one step per doubling from the first record.
        pending_ += f.entries.size();
        if (out_.size() + pending_ > out_.capacity())
            out_.reserve(std::max(out_.size() + pending_, out_.capacity() * 2));
        f.fd = std::move(fd);
        f.path = std::move(path);
        f.real = std::move(real);
        f.folder = folder_name(f.path);
        stack.push_back(std::move(f));
    }

    void add_file(const Frame& dir, const std::string& name, const struct stat* known) {
        join_into(path_, dir.path, name);
        // Within one walk the byte paths are unique, so a text can repeat there only once a
        // replaced byte makes two of them read the same.
        const bool valid = is_utf8(path_);
        std::string replaced;  // only for a path with invalid bytes
        if (!valid) {
            replaced = utf8::lossy(path_);
            if (!checking_) start_checking();
        }
        const std::string_view text = valid ? std::string_view(path_) : std::string_view(replaced);
        if (checking_ && !seen_.insert(text)) return;
        const auto ext = extension_of(name);
        if (!ext || ext->empty() || !utf8::is_valid(*ext)) return;
        struct stat st {};
        if (known) {
            st = *known;
        } else if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return;
        }
        const FileKind kind = classify_extension(*ext);
        unsigned __int128 mtime_ns = 0;
        if (st.st_mtim.tv_sec >= 0)
            mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                       static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
        const auto size = static_cast<std::uint64_t>(st.st_size);

        // Made in its place in the list: each text is written once, into the record.
        ResourceItem& item = out_.emplace_back();
        item.id = generate_resource_id(text, size, mtime_ns);
        item.user_id = user_id_;
        item.device_id = device_id_;
        item.name = as_text(name);
        item.folder = dir.folder;
        item.type = kind.type;
        item.path = text;
        item.size = size;
        item.mime_type = kind.mime_type;
    }

    // From here on this walk checks every text; the ones it recorded already are entered first.
    void start_checking() {
        for (std::size_t i = root_first_item_; i < out_.size(); ++i) seen_.insert(out_[i].path);
        checking_ = true;
    }

    // The last component of a folder path when it is a usable name, else the default folder.
    static std::string folder_name(std::string_view dir) {
        for (;;) {
            while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
            if (dir.size() >= 2 && dir.substr(dir.size() - 2) == "/.") {
                dir.remove_suffix(2);
                continue;
            }
            break;
        }
        const auto slash = dir.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
        if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return kDefaultFolder;
        return std::string(name);
    }

    std::vector<ResourceItem>& out_;
    SeenPaths& seen_;
    std::string path_;                 // the file being recorded, as bytes (reused from file to file)
    std::size_t pending_ = 0;          // entries listed and not yet taken, of every folder on the stack
    bool checking_ = true;             // texts of this walk go through `seen_`
    std::size_t root_first_item_ = 0;  // first record of this walk in `out_`
    std::uint64_t user_id_;
    const std::string& device_id_;
    const platform::Folders& folders_;
    SettingsFiles settings_files_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::nanoseconds budget_;
};

// For each root: whether the texts of its files could equal those of another root, that is
// whether one root's text followed by "/" begins the other's.
std::vector<bool> roots_sharing_paths(const std::vector<std::string>& roots) {
    std::vector<std::string> prefixes;
    for (const auto& root : roots) {
        std::string prefix(utf8::trim(root));
        if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
        prefixes.push_back(std::move(prefix));
    }
    std::vector<bool> shares(roots.size(), false);
    for (std::size_t a = 0; a < prefixes.size(); ++a)
        for (std::size_t b = a + 1; b < prefixes.size(); ++b)
            if (prefixes[a].starts_with(prefixes[b]) || prefixes[b].starts_with(prefixes[a]))
                shares[a] = shares[b] = true;
    return shares;
}

}  // namespace

FileKind classify_extension(std::string_view extension) {
    const media::MediaKind kind = media::kind_of_extension(extension);
    return {kind.mime_type, kind.type};
}

std::vector<std::string> collect_scan_roots(const fs::path& sandbox_root,
                                            const std::vector<std::string>& shared_folders,
                                            const platform::Folders& folders) {
    std::vector<std::string> roots;
    std::unordered_set<std::string> seen;
    roots.push_back(utf8::lossy(sandbox_root.native()));
    seen.insert(roots.back());
    for (const auto& text : shared_folders) {
        const std::string_view trimmed = utf8::trim(text);
        if (trimmed.empty()) continue;
        std::error_code ec;
        fs::path p = fs::canonical(folders.in_working(fs::path(trimmed)), ec);
        if (ec) p = fs::path(trimmed);
        std::string root = utf8::lossy(p.native());
        if (seen.insert(root).second) roots.push_back(std::move(root));
    }
    return roots;
}

bool root_reachable(const std::string& root, const platform::Folders& folders) {
    const std::string trimmed(utf8::trim(root));
    if (trimmed.empty()) return false;
    const fs::path location = folders.in_working(fs::path(trimmed));
    const platform::UniqueFd fd(::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    return static_cast<bool>(fd);
}

std::vector<ResourceItem> scan_folders(const std::vector<std::string>& roots, std::uint64_t user_id,
                                       const std::string& device_id, std::chrono::nanoseconds budget,
                                       const platform::Folders& folders) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<ResourceItem> result;
    SeenPaths seen;
    Walker walker(result, seen, user_id, device_id, folders, start, budget);
    const std::vector<bool> shares_paths = roots_sharing_paths(roots);
    for (std::size_t r = 0; r < roots.size(); ++r) {
        const std::string& root_text = roots[r];
        if (walker.over_budget()) {
            logger()->warn("⚠️ 目录扫描达到超时上限 ({})，返回已收集结果", format_duration(budget));
            return result;
        }
        const std::string trimmed(utf8::trim(root_text));
        if (trimmed.empty()) continue;
        if (!root_reachable(trimmed, folders)) {
            logger()->warn("⚠️ 跳过不可访问目录: {}", trimmed);
            continue;
        }
        walker.walk(trimmed, folders.in_working(fs::path(trimmed)), shares_paths[r]);
    }
    return result;
}

std::string generate_resource_id(std::string_view path, std::uint64_t size, unsigned __int128 mtime_ns) {
    // Called once per file found: the digest input is fed in pieces from the stack, through
    // one digest context per thread, so an id costs no allocation beyond its own text.
    char size_digits[20];
    const auto size_end = std::to_chars(std::begin(size_digits), std::end(size_digits), size).ptr;
    char mtime_digits[20];
    std::string wide_mtime;  // only past 2^64 ns
    std::string_view mtime;
    if (mtime_ns <= std::numeric_limits<std::uint64_t>::max()) {
        const auto end = std::to_chars(std::begin(mtime_digits), std::end(mtime_digits),
                                       static_cast<std::uint64_t>(mtime_ns))
                             .ptr;
        mtime = std::string_view(mtime_digits, static_cast<std::size_t>(end - mtime_digits));
    } else {
        wide_mtime = to_decimal(mtime_ns);
        mtime = wide_mtime;
    }
    const std::string_view size_text(size_digits, static_cast<std::size_t>(size_end - size_digits));
    const std::string_view pieces[] = {path, ":", size_text, ":", mtime};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Fetched once: an implicit fetch on every digest costs more than the digest itself.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                   &EVP_MD_CTX_free);
    const EVP_MD* md = fetched ? fetched : EVP_md5();
    bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
    for (const auto piece : pieces) ok = ok && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1;
    if (!ok) {
        std::string text;
        for (const auto piece : pieces) text += piece;
        EVP_Digest(text.data(), text.size(), digest, &len, md, nullptr);
    }
    // Written into its one allocation.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "res_";
    id.resize(20);
    for (std::size_t i = 0; i < 8; ++i) {
        id[4 + 2 * i] = kHex[digest[i] >> 4];
        id[5 + 2 * i] = kHex[digest[i] & 0x0F];
    }
    return id;
}

std::string format_duration(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    const auto ns = static_cast<unsigned long long>(d.count() < 0 ? 0 : d.count());
    auto with_fraction = [](unsigned long long whole, unsigned long long frac, int digits, const char* unit) {
        std::string s = std::to_string(whole);
        if (frac != 0) {
            std::string f = std::to_string(frac);
            f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s + unit;
    };
    if (ns >= 1000000000ull) return with_fraction(ns / 1000000000ull, ns % 1000000000ull, 9, "s");
    if (ns >= 1000000ull) return with_fraction(ns / 1000000ull, ns % 1000000ull, 6, "ms");
    if (ns >= 1000ull) return with_fraction(ns / 1000ull, ns % 1000ull, 3, "µs");
    return std::to_string(ns) + "ns";
}

}  // namespace larkhome::scanner
