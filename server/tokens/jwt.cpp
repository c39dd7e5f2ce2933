/*
 * Builds and checks the relay's signed login tokens, text of the form header.claims.signature with
 * each part in base64url. Issuing dumps two JSON objects, encodes them, and appends an HMAC-SHA256
 * over the encoded text. Checking runs the other way: split at the dots, decode, confirm the
 * algorithm, recompute the HMAC, and only then read the claims. Nothing is shared between calls;
 * key and time come in as arguments, and a token that fails a check yields nullopt with no reason
 * given.
 */
#include "tokens/jwt.h"

#include "larkhome/common/json.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace larkhome::server::tokens {
namespace {

// Returns the raw 32-byte digest, not hex. It may contain zero bytes, so the string is built with
// an explicit length.
std::string Hmac256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

// ---- base64url -------------------------------------------------------------

std::string Base64UrlEncode(std::string_view data) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, since the unsigned subtraction would wrap
    // for inputs shorter than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                     (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One leftover byte gives two characters and two leftover bytes give three, with the unused
    // low bits zero. For "f" (0x66), v is 0x660000, the indexes are 25 and 32, and the output is
    // "Zg".
    if (i + 1 == data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (i + 2 == data.size()) {
        unsigned v =
            (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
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
    // A single character beyond a multiple of four carries only 6 bits, too few for a byte, so no
    // encoder output has that length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        // Bits already written out are never cleared from the buffer. They move up and fall off
        // the unsigned value, and only the lowest `bits` bits still count.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    // Leftover bits must be zero (canonical encoding).
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    // "Zg" passes the check above, but "Zh" leaves 0001 in its last four bits and is refused, so
    // two spellings can't decode to the same bytes.
    return out;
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
    // The signature covers the encoded text, dot included, so the checking side needs no
    // particular JSON key order or spacing.
    const std::string signing_input =
        Base64UrlEncode(json::dump(header)) + "." + Base64UrlEncode(json::dump(claims));
    return signing_input + "." + Base64UrlEncode(Hmac256(key, signing_input));
}

std::optional<Claims> ParseTokenWith(std::string_view token, std::string_view key, std::int64_t now) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    // Exactly two dots are required; a third one refuses the token.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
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

    // Hashes the received characters up to the second dot instead of encoding the parsed JSON
    // again, which could differ in bytes.
    const std::string expected = Hmac256(key, token.substr(0, second));
    // The sizes must be compared first, because CRYPTO_memcmp reads expected.size() bytes from
    // both buffers.
    if (signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return std::nullopt;
    }

    // From here on the claims text is known to have been signed with this key.
    auto claims = json::parse_strict(*claims_text);
    if (!claims || !claims->is_object()) return std::nullopt;
    Claims c;
    const auto& j = *claims;
    auto uid = j.find("user_id");
    if (uid == j.end() || !uid->is_number_unsigned()) return std::nullopt;
    c.UserID = uid->get<std::uint64_t>();
    // The name is optional: when absent, Username stays empty, but a value that isn't a string
    // refuses the token.
    if (auto name = j.find("username"); name != j.end()) {
        if (!name->is_string()) return std::nullopt;
        c.Username = name->get<std::string>();
    }
    auto iss = j.find("iss");
    if (iss == j.end() || !iss->is_string() || iss->get<std::string>() != kTokenIssuer) return std::nullopt;
    c.Issuer = iss->get<std::string>();
    auto exp = j.find("exp");
    if (exp == j.end() || !exp->is_number()) return std::nullopt;
    c.ExpiresAt =
        exp->is_number_float() ? static_cast<std::int64_t>(exp->get<double>()) : exp->get<std::int64_t>();
    // The expiry second itself is already too late: a token issued at 1000 expires at 2593000 and
    // last passes at 2592999. ValidAt in token_keys.cpp repeats this test and the "nbf" one for
    // remembered tokens, so the two places must agree.
    if (!(now < c.ExpiresAt)) return std::nullopt;
    // The issue time is recorded but not compared with now.
    if (auto iat = j.find("iat"); iat != j.end()) {
        if (!iat->is_number()) return std::nullopt;
        c.IssuedAt =
            iat->is_number_float() ? static_cast<std::int64_t>(iat->get<double>()) : iat->get<std::int64_t>();
    }
    // GenerateTokenWith never writes this claim, so NotBefore stays empty for its tokens.
    if (auto nbf = j.find("nbf"); nbf != j.end()) {
        if (!nbf->is_number()) return std::nullopt;
        c.NotBefore =
            nbf->is_number_float() ? static_cast<std::int64_t>(nbf->get<double>()) : nbf->get<std::int64_t>();
        if (now < *c.NotBefore) return std::nullopt;
    }
    return c;
}

}  // namespace larkhome::server::tokens
