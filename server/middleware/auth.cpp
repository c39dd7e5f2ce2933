#include "middleware/auth.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "config.h"
#include "database/account_store.h"
#include "database/db.h"
#include "database/in_place.h"
#include "http/blocking.h"
#include "http/context.h"
#include "http/log_text.h"
#include "larkhome/common/json.h"

namespace larkhome::server::middleware {
namespace {

std::mutex g_secret_mutex;
std::string* g_secret = nullptr;

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Hmac256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string RandomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

}  // namespace

// ---- base64url -------------------------------------------------------------

std::string Base64UrlEncode(std::string_view data) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                     static_cast<unsigned char>(data[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    if (i + 1 == data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (i + 2 == data.size()) {
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    // Leftover bits must be zero (canonical encoding).
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// ---- signing key -------------------------------------------------------------

const std::string& JWTSecret() {
    std::lock_guard lock(g_secret_mutex);
    if (!g_secret) {
        // Not initialised by start-up (a test): an ephemeral random key.
        g_secret = new std::string(RandomHex(32));
    }
    return *g_secret;
}

void SetJWTSecret(std::string secret) {
    std::lock_guard lock(g_secret_mutex);
    // The old string is kept alive: earlier references may still be in use.
    g_secret = new std::string(std::move(secret));
}

std::string DefaultSecretFilePath() {
    std::string db = Env("SQLITE_PATH");
    if (db.empty()) db = "lark_home.db";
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
    const std::string key = RandomHex(32);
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

void InitJWTSecret() {
    const char* set = std::getenv("JWT_SECRET");
    if (set && *set) {
        SetJWTSecret(set);
        return;
    }
    const std::string path = DefaultSecretFilePath();
    try {
        SetJWTSecret(LoadOrCreateSecretFile(path));
        spdlog::warn("🔑 未设置 JWT_SECRET，使用自动生成的签名密钥 (保存在 {})", path);
    } catch (const std::exception& e) {
        SetJWTSecret(RandomHex(32));
        spdlog::warn("🔑 未设置 JWT_SECRET，且无法保存生成的密钥 ({})：本次使用临时密钥，重启后需重新登录", e.what());
    }
}

// ---- tokens --------------------------------------------------------------------

std::string GenerateTokenWith(std::uint64_t user_id, const std::string& username, std::string_view key,
                              std::int64_t now) {
    json::Json header = json::Json::object();
    header["alg"] = "HS256";
    header["typ"] = "JWT";
    json::Json claims = json::Json::object();
    claims["user_id"] = user_id;
    claims["username"] = username;
    claims["iss"] = kTokenIssuer;
    claims["exp"] = now + kTokenLifetimeSeconds;
    claims["iat"] = now;
    const std::string signing_input = Base64UrlEncode(json::dump(header)) + "." + Base64UrlEncode(json::dump(claims));
    return signing_input + "." + Base64UrlEncode(Hmac256(key, signing_input));
}

std::string GenerateToken(std::uint64_t user_id, const std::string& username) {
    return GenerateTokenWith(user_id, username, JWTSecret(), NowSeconds());
}

std::optional<Claims> ParseTokenWith(std::string_view token, std::string_view key, std::int64_t now) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view header_b64 = token.substr(0, first);
    const std::string_view claims_b64 = token.substr(first + 1, second - first - 1);
    const std::string_view sig_b64 = token.substr(second + 1);

    auto header_text = Base64UrlDecode(header_b64);
    auto claims_text = Base64UrlDecode(claims_b64);
    auto signature = Base64UrlDecode(sig_b64);
    if (!header_text || !claims_text || !signature) return std::nullopt;

    // Only HS256 is ever issued; anything else ("none", RS256, HS512...) is refused.
    auto header = json::parse_strict(*header_text);
    if (!header || !header->is_object()) return std::nullopt;
    auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") return std::nullopt;

    const std::string expected = Hmac256(key, token.substr(0, second));
    if (signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return std::nullopt;
    }

    auto claims = json::parse_strict(*claims_text);
    if (!claims || !claims->is_object()) return std::nullopt;
    Claims c;
    const auto& j = *claims;
    auto uid = j.find("user_id");
    if (uid == j.end() || !uid->is_number_unsigned()) return std::nullopt;
    c.UserID = uid->get<std::uint64_t>();
    if (auto name = j.find("username"); name != j.end()) {
        if (!name->is_string()) return std::nullopt;
        c.Username = name->get<std::string>();
    }
    auto iss = j.find("iss");
    if (iss == j.end() || !iss->is_string() || iss->get<std::string>() != kTokenIssuer) return std::nullopt;
    c.Issuer = iss->get<std::string>();
    auto exp = j.find("exp");
    if (exp == j.end() || !exp->is_number()) return std::nullopt;
    c.ExpiresAt = exp->is_number_float() ? static_cast<std::int64_t>(exp->get<double>()) : exp->get<std::int64_t>();
    if (!(now < c.ExpiresAt)) return std::nullopt;
    if (auto iat = j.find("iat"); iat != j.end()) {
        if (!iat->is_number()) return std::nullopt;
        c.IssuedAt = iat->is_number_float() ? static_cast<std::int64_t>(iat->get<double>()) : iat->get<std::int64_t>();
    }
    if (auto nbf = j.find("nbf"); nbf != j.end()) {
        if (!nbf->is_number()) return std::nullopt;
        c.NotBefore = nbf->is_number_float() ? static_cast<std::int64_t>(nbf->get<double>()) : nbf->get<std::int64_t>();
        if (now < *c.NotBefore) return std::nullopt;
    }
    return c;
}

std::optional<Claims> ParseToken(std::string_view token) { return ParseTokenWith(token, JWTSecret(), NowSeconds()); }

// ---- passwords -----------------------------------------------------------------

std::optional<std::string> HashPassword(std::string_view password) {
    if (password.size() > kBcryptMaxPasswordBytes || password.find('\0') != std::string_view::npos) return std::nullopt;
    char salt_bytes[16];
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt_bytes), sizeof salt_bytes) != 1) return std::nullopt;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", 10, salt_bytes, sizeof salt_bytes, setting, sizeof setting)) return std::nullopt;
    crypt_data data{};
    const std::string pw(password);
    const char* hash = crypt_r(pw.c_str(), setting, &data);
    if (!hash || hash[0] == '*') return std::nullopt;
    return std::string(hash);
}

bool CheckPassword(std::string_view password, const std::string& hash) {
    // Only bcrypt hashes verify: "$2a$", "$2b$" or "$2y$", two cost digits, 53 more characters.
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') ||
        hash[3] != '$')
        return false;
    if (password.size() > kBcryptMaxPasswordBytes || password.find('\0') != std::string_view::npos) return false;
    crypt_data data{};
    const std::string pw(password);
    const char* computed = crypt_r(pw.c_str(), hash.c_str(), &data);
    if (!computed || computed[0] == '*') return false;
    return std::strlen(computed) == hash.size() && CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
}

bool CheckPasswordOrDummy(std::string_view password, const std::string* hash) {
    if (hash) return CheckPassword(password, *hash);
    (void)CheckPassword(password, kDummyPasswordHash);
    return false;
}

// ---- guard -------------------------------------------------------------------------

http::Middleware AuthMiddleware() {
    return [](http::RequestContext& ctx) -> asio::awaitable<bool> {
        std::string token;
        const std::string authorization = ctx.header("Authorization");
        if (!authorization.empty() && authorization.rfind("Bearer ", 0) == 0) {
            token = authorization.substr(7);
        } else {
            token = ctx.query("token");
        }
        if (token.empty()) {
            co_await ctx.ReplyError(401, "请先登录（缺少身份认证 Token）");
            co_return false;
        }
        auto claims = ParseToken(token);
        if (!claims) {
            co_await ctx.ReplyError(401, "登录状态已失效，请重新登录");
            co_return false;
        }
        // Read at every request, never kept: an account deleted a moment ago is refused now.
        database::Database& db = database::DB();
        auto active = co_await database::TryShort(db, [&] { return db.accounts().IsActive(claims->UserID); });
        if (!active) spdlog::warn("⚠️ 校验账号是否存在失败: {}", http::LogText(active.error));
        if (!active || !*active) {
            co_await ctx.ReplyError(401, "Account no longer exists. Please sign in again.");
            co_return false;
        }
        ctx.user_id = claims->UserID;
        ctx.username = claims->Username;
        co_return true;
    };
}

}  // namespace larkhome::server::middleware
