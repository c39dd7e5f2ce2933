/*
 * Finds, reads, repairs and writes the JSON settings file that holds the server address, login and
 * device identity. load picks the path, decodes the text over the defaults, fills in blank or
 * outdated values and saves only if one of those repairs asks for it. Input that cannot be used is
 * put aside under a .bad name, as far as the file system allows, before defaults can overwrite it.
 * save resolves the path afresh and replaces the file atomically with the output of encode, whose
 * keys decode must know.
 */
#include "config.h"

#include "larkhome/common/json.h"
#include "larkhome/common/log.h"
#include "larkhome/common/random.h"
#include "larkhome/common/text.h"
#include "larkhome/common/utf8.h"
#include "platform/fs.h"

#include <openssl/rand.h>

#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <system_error>

#ifndef LARKHOME_DEFAULT_SERVER_URL
#error "LARKHOME_DEFAULT_SERVER_URL must be set by the build"
#endif

namespace larkhome {
namespace config {

const char* const DEFAULT_SERVER_URL = LARKHOME_DEFAULT_SERVER_URL;
const char* const LEGACY_SERVER_IP = LARKHOME_LEGACY_SERVER_IP;

const std::array<std::string, 4>& legacy_server_urls() {
    static const std::array<std::string, 4> urls = {
        std::string("http://") + LARKHOME_LEGACY_SERVER_ADDR,
        std::string("http://") + LARKHOME_LEGACY_SERVER_ADDR + ":8099",
        std::string("http://") + LARKHOME_LEGACY_SERVER_DOMAIN,
        std::string("https://") + LARKHOME_LEGACY_SERVER_DOMAIN,
    };
    return urls;
}

namespace {

namespace fs = std::filesystem;
using json::Json;

// The settings hold the login token: folders we create for them are private.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::shared_ptr<spdlog::logger> logger() { return log::target("larkhome_tovu::config"); }

std::string show(const fs::path& p) { return utf8::lossy(p.native()); }

// Goes through the JSON library so that quotes, backslashes and control characters are escaped;
// encode writes the rest of the syntax by hand.
std::string quoted(const std::string& s) { return json::dump(Json(s)); }

const char* kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "floating point";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

Error wrong_type(const std::string& key, const Json& v, const char* expected) {
    return Error{std::string("invalid type: ") + kind_of(v) + ", expected " + expected + " for key `" + key +
                 "`"};
}

// The first 8 characters of a UUID are the hex digits ahead of its first hyphen, giving an id such
// as dev_pc_3f2a91c0.
std::string random_device_id() { return "dev_pc_" + uuid_v4().substr(0, 8); }

using text::ascii_iequals;

// Keeps a copy of a file that could not be read as settings before it is overwritten.
void keep_bad_copy(const fs::path& path, const std::string& content) {
    std::error_code ec;
    // Links are followed so the copy lands beside the real file, not beside a link to it.
    const fs::path bad = free_bad_copy_name(platform::follow_links(path));
    if (platform::write_file_atomic(bad, content, kFileMode, ec))
        logger()->warn("⚠️ 无法识别的配置文件已另存为 {}", show(bad));
    else
        logger()->warn("⚠️ 无法备份损坏的配置文件 ({}): {}", show(bad), platform::error_text(ec));
}

// Moves aside a settings file that exists but cannot be read (no permission, far too large), so
// that the defaults saved next do not destroy it.
void move_unreadable_aside(const fs::path& path) {
    const fs::path real = platform::follow_links(path);
    std::error_code ec;
    if (!fs::is_regular_file(real, ec)) return;
    const fs::path bad = free_bad_copy_name(real);
    // A rename needs rights on the folder, not on the file, so it can work where reading was
    // refused.
    fs::rename(real, bad, ec);
    if (!ec) logger()->warn("⚠️ 无法读取的配置文件已另存为 {}", show(bad));
}

}  // namespace

// The order is the precedence: resolve_config_path takes the first regular file among these, so
// one beside the executable beats one in the home folder.
std::vector<fs::path> config_path_candidates(const platform::Folders& folders) {
    std::vector<fs::path> candidates;
    if (auto dir = folders.executable_dir()) candidates.push_back(*dir / kConfigFileName);
    candidates.push_back(folders.in_working(kConfigFileName));
    candidates.push_back(folders.in_working(fs::path("Larkhome") / "desktop" / kConfigFileName));
    if (folders.home) candidates.push_back(*folders.home / kDataDirName / kConfigFileName);
    return candidates;
}

// Tries path.bad, then path.bad.1, path.bad.2 and so on, each pass testing the name built by the
// pass before. lstat sees the entry itself, so a dangling link counts as taken.
fs::path free_bad_copy_name(const fs::path& path) {
    fs::path bad = path;
    bad += ".bad";
    for (int n = 1; n < 100000; ++n) {
        struct stat st {};
        // Any failure but "not there" is left for the write itself to report.
        if (::lstat(bad.c_str(), &st) != 0) return bad;
        bad = path;
        bad += ".bad." + std::to_string(n);
    }
    return bad;
}

fs::path resolve_config_path(const platform::Folders& folders) {
    for (const auto& c : config_path_candidates(folders)) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) return c;
    }
    // With no settings file found, new settings go to the home data folder, or to the working
    // folder when there is no home.
    if (!folders.home) return folders.in_working(kConfigFileName);
    const fs::path dir = *folders.home / kDataDirName;
    std::error_code ec;
    platform::create_dirs(dir, kDirMode, ec);  // a failure shows up at the write
    return dir / kConfigFileName;
}

// Writes the keys in a fixed order with two-space indentation and no newline after the closing
// brace. A field added here needs a branch in decode, or its saved value is ignored on the next
// load.
std::string encode(const AppConfig& c) {
    std::string out = "{\n";
    // last leaves out the comma, which JSON forbids after the final member; a key added after
    // language must take that flag over.
    auto line = [&](const char* key, const std::string& value, bool last = false) {
        out += "  \"";
        out += key;
        out += "\": ";
        out += value;
        out += last ? "\n" : ",\n";
    };
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    line("server_url", quoted(c.server_url));
    line("token", quoted(c.token));
    line("user_id", std::to_string(c.user_id));
    line("account_uid", quoted(c.account_uid));
    line("username", quoted(c.username));
    line("nickname", quoted(c.nickname));
    line("device_id", quoted(c.device_id));
    line("device_name", quoted(c.device_name));
    if (c.shared_folders.empty()) {
        line("shared_folders", "[]");
    } else {
        std::string list = "[\n";
        for (std::size_t i = 0; i < c.shared_folders.size(); ++i) {
            list += "    " + quoted(c.shared_folders[i]);
            list += i + 1 < c.shared_folders.size() ? ",\n" : "\n";
        }
        list += "  ]";
        line("shared_folders", list);
    }
    line("auto_start", b(c.auto_start));
    line("keep_in_background", b(c.keep_in_background));
    line("onboarding_done", b(c.onboarding_done));
    line("language", quoted(c.language), true);
    out += "}";
    return out;
}

// Starts from the defaults, so missing keys keep theirs and unknown keys are skipped: {"language":
// "zh"} sets the language alone. One value of the wrong type fails the whole text, and the fields
// read so far are dropped.
Result<AppConfig> decode(std::string_view text) {
    std::string parse_error;
    auto parsed = json::parse_strict(text, &parse_error);
    if (!parsed) return Error{parse_error};
    const Json& root = *parsed;
    if (!root.is_object())
        return Error{std::string("invalid type: ") + kind_of(root) + ", expected struct AppConfig"};

    AppConfig c = AppConfig::defaults();
    for (const auto& [key, v] : root.items()) {
        auto text_field = [&](std::string& field) -> std::optional<Error> {
            if (!v.is_string()) return wrong_type(key, v, "a string");
            field = v.get<std::string>();
            return std::nullopt;
        };
        auto bool_field = [&](bool& field) -> std::optional<Error> {
            if (!v.is_boolean()) return wrong_type(key, v, "a boolean");
            field = v.get<bool>();
            return std::nullopt;
        };
        std::optional<Error> err;
        if (key == "server_url")
            err = text_field(c.server_url);
        else if (key == "token")
            err = text_field(c.token);
        else if (key == "account_uid")
            err = text_field(c.account_uid);
        else if (key == "username")
            err = text_field(c.username);
        else if (key == "nickname")
            err = text_field(c.nickname);
        else if (key == "device_id")
            err = text_field(c.device_id);
        else if (key == "device_name")
            err = text_field(c.device_name);
        else if (key == "language")
            err = text_field(c.language);
        else if (key == "auto_start")
            err = bool_field(c.auto_start);
        else if (key == "keep_in_background")
            err = bool_field(c.keep_in_background);
        else if (key == "onboarding_done")
            err = bool_field(c.onboarding_done);
        else if (key == "user_id") {
            // Only a non-negative whole number written without fraction or exponent that fits
            // 64 bits; the parser turns anything else into a signed or floating value.
            if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0))
                c.user_id = v.get<std::uint64_t>();
            else
                err = wrong_type(key, v, "u64");
        } else if (key == "shared_folders") {
            if (!v.is_array()) {
                err = wrong_type(key, v, "a sequence");
            } else {
                c.shared_folders.clear();
                for (const auto& e : v) {
                    if (!e.is_string()) {
                        // The message names the element's type, not the list's: ["a", 5] reports
                        // an integer for shared_folders.
                        err = wrong_type(key, e, "a string");
                        break;
                    }
                    c.shared_folders.push_back(e.get<std::string>());
                }
            }
        }
        if (err) return *err;
    }
    return c;
}

// Has no error result: when the file cannot be used, the caller gets the defaults with the repairs
// below applied. Putting a bad file aside must stay ahead of the save at the end, which may write
// to the same path.
AppConfig load(const platform::Folders& folders) {
    const fs::path path = resolve_config_path(folders);
    AppConfig c = AppConfig::defaults();

    std::error_code ec;
    // The settings file is small; anything beyond this is not a settings file.
    constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
    std::optional<std::string> content = platform::read_regular_file(path, kMaxBytes, ec);
    if (!content) {
        logger()->info("📄 未找到现有配置 ({}), 使用默认本地配置", platform::error_text(ec));
        if (ec != std::errc::no_such_file_or_directory) move_unreadable_aside(path);
    } else if (!utf8::is_valid(*content)) {
        logger()->info("📄 未找到现有配置 ({}), 使用默认本地配置", "stream did not contain valid UTF-8");
        keep_bad_copy(path, *content);
    } else if (auto decoded = decode(*content); !decoded) {
        logger()->warn("❌ 解析配置文件失败 ({}): {}", show(path), decoded.error());
        keep_bad_copy(path, *content);
    } else {
        c = std::move(decoded).value();
        // Only the token's length is logged, since the token itself is a login secret.
        logger()->info("📄 读取配置文件成功 path={}, UserID={}, TokenLen={}", show(path), c.user_id,
                       c.token.size());
    }

    bool dirty = false;
    if (utf8::trim(c.server_url).empty()) {
        c.server_url = DEFAULT_SERVER_URL;
        dirty = true;
    }
    // Case is normalised in memory without marking the settings dirty, so "ZH" stays in the file
    // until something else causes a save; an unknown language becomes "en" and is saved.
    if (ascii_iequals(c.language, "zh")) {
        c.language = "zh";
    } else if (ascii_iequals(c.language, "en")) {
        c.language = "en";
    } else {
        c.language = "en";
        dirty = true;
    }
    // Matches the old address anywhere in the URL, whatever the scheme or port. The login goes
    // too, so a token stored for the old server is not kept alongside the new address.
    if (c.server_url.find(LEGACY_SERVER_IP) != std::string::npos) {
        logger()->info("🔁 检测到旧的远程服务器地址 {}, 已自动切换为本地服务端 {}", c.server_url,
                       DEFAULT_SERVER_URL);
        c.server_url = DEFAULT_SERVER_URL;
        c.token.clear();
        c.account_uid.clear();
        c.username.clear();
        c.nickname.clear();
        c.user_id = 0;
        dirty = true;
    }
    {
        // Surrounding blanks and trailing slashes are ignored for the comparison only. Unlike the
        // check above, this one needs the whole address to match, and it keeps the login.
        std::string_view url = utf8::trim(c.server_url);
        while (!url.empty() && url.back() == '/') url.remove_suffix(1);
        for (const auto& legacy : legacy_server_urls()) {
            if (url == legacy) {
                logger()->info("🔁 自动将默认服务器升级至 HTTPS 域名: {}", DEFAULT_SERVER_URL);
                c.server_url = DEFAULT_SERVER_URL;
                dirty = true;
                // The assignment replaced the text that url views, so the loop must end before url
                // is compared again.
                break;
            }
        }
    }
    if (utf8::trim(c.device_id).empty()) {
        c.device_id = random_device_id();
        dirty = true;
    }
    if (utf8::trim(c.device_name).empty()) {
        auto host = platform::host_name();
        // JSON text must be UTF-8, so a host name in other bytes is passed over for the default
        // name, as is a blank one.
        if (host && utf8::is_valid(*host) && !utf8::trim(*host).empty())
            c.device_name = *host;
        else
            c.device_name = platform::kDefaultDeviceName;
        dirty = true;
    }
    // A failed save is ignored because the repaired settings are still usable in memory; the next
    // load makes the repairs again.
    if (dirty) (void)save(c, folders);
    return c;
}

Result<void> save(const AppConfig& c, const platform::Folders& folders) {
    const fs::path path = resolve_config_path(folders);
    std::error_code ec;
    if (path.has_parent_path() && !path.parent_path().empty()) {
        if (!platform::create_dirs(path.parent_path(), kDirMode, ec))
            return Error{show(path.parent_path()) + ": " + platform::error_text(ec)};
    }
    // Atomic replacement means an interrupted save leaves the old settings or the new ones, not a
    // cut-off file.
    if (!platform::write_file_atomic(path, encode(c), kFileMode, ec))
        return Error{show(path) + ": " + platform::error_text(ec)};
    return {};
}

}  // namespace config
}  // namespace larkhome
