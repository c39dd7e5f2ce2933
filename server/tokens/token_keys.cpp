#include "tokens/token_keys.h"

#include "larkhome/common/random.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

namespace larkhome::server::tokens {
namespace {

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string RandomHex(std::size_t bytes) { return random_hex(bytes); }

// Tokens already verified on this thread. A phone sends the same token with
// every request, and checking its signature and reading its two JSON parts
// took a quarter of a guarded request's time. Only what never changes is kept
// (the signature matched this key, the claims as read); the times are checked
// again at every use. Invalid tokens are never kept.
struct VerifiedToken {
    std::string key;
    Claims claims;
};
constexpr std::size_t kVerifiedPerThread = 256;

bool ValidAt(const Claims& c, std::int64_t now) {
    return now < c.ExpiresAt && (!c.NotBefore || now >= *c.NotBefore);
}

}  // namespace

TokenKeys TokenKeys::Decide(const std::string& configured, const std::string& sqlite_path) {
    if (!configured.empty()) return TokenKeys(configured);
    const std::string path = SecretFilePathFor(sqlite_path);
    try {
        TokenKeys keys(LoadOrCreateSecretFile(path));
        spdlog::warn("🔑 未设置 JWT_SECRET，使用自动生成的签名密钥 (保存在 {})", path);
        return keys;
    } catch (const std::exception& e) {
        spdlog::warn("🔑 未设置 JWT_SECRET，且无法保存生成的密钥 ({})：本次使用临时密钥，重启后需重新登录",
                     e.what());
        return TokenKeys(RandomHex(32));
    }
}

std::string TokenKeys::Issue(std::uint64_t user_id, const std::string& username) const {
    return GenerateTokenWith(user_id, username, key_, NowSeconds());
}

std::optional<Claims> TokenKeys::Check(std::string_view token) const {
    thread_local std::unordered_map<std::string, VerifiedToken> verified;
    const std::int64_t now = NowSeconds();
    if (auto it = verified.find(std::string(token)); it != verified.end() && it->second.key == key_) {
        if (ValidAt(it->second.claims, now)) return it->second.claims;
        verified.erase(it);
        return std::nullopt;
    }
    std::optional<Claims> claims = ParseTokenWith(token, key_, now);
    if (!claims) return std::nullopt;
    if (verified.size() >= kVerifiedPerThread) verified.clear();
    verified.insert_or_assign(std::string(token), VerifiedToken{key_, *claims});
    return claims;
}

std::string SecretFilePathFor(const std::string& sqlite_path) {
    const std::string db = sqlite_path.empty() ? std::string("lark_home.db") : sqlite_path;
    std::filesystem::path dir = std::filesystem::path(db).parent_path();
    return (dir / "lark_home.jwt_secret").string();
}

std::string LoadOrCreateSecretFile(const std::string& path) {
    auto read_existing = [&]() -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
        if (key.size() < 32) throw std::runtime_error("签名密钥文件内容无效: " + path);
        ::chmod(path.c_str(), 0600);
        return key;
    };
    if (auto key = read_existing()) return *key;

    // Write to a private temporary file, then link it into place: two servers
    // starting at once end up with the same key, and no reader sees half a file.
    std::string key = RandomHex(32);
    const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + RandomHex(4);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("无法创建签名密钥文件 " + path + ": " + std::strerror(errno));
    const std::string content = key + "\n";
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("无法写入签名密钥文件 " + path);
    }
    int linked = ::link(tmp.c_str(), path.c_str());
    int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) {
        if (link_errno == EEXIST) {
            if (auto existing = read_existing()) return *existing;
        }
        throw std::runtime_error("无法创建签名密钥文件 " + path + ": " + std::strerror(link_errno));
    }
    return key;
}

}  // namespace larkhome::server::tokens
