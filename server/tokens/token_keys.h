#pragma once
// The key that signs and checks login tokens, fixed when the relay starts.
#include "tokens/jwt.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkhome::server::tokens {

class TokenKeys {
public:
    explicit TokenKeys(std::string key) : key_(std::move(key)) {}

    // The key for this configuration: `configured`'s bytes when not empty,
    // else the key kept in lark_home.jwt_secret beside the SQLite file
    // (created when missing), else a random key for this run only. Logs which
    // kind is in use, never the key. Blocks on the file; never throws.
    static TokenKeys Decide(const std::string& configured, const std::string& sqlite_path);

    // A token for the account, valid from now on. Any thread.
    [[nodiscard]] std::string Issue(std::uint64_t user_id, const std::string& username) const;
    // The claims of a token this key signed that is valid now; nullopt otherwise.
    [[nodiscard]] std::optional<Claims> Check(std::string_view token) const;

    [[nodiscard]] const std::string& key() const { return key_; }

private:
    std::string key_;
};

// Reads the key file at path, or creates it with a fresh random key (mode 0600).
// Throws std::runtime_error when neither works.
std::string LoadOrCreateSecretFile(const std::string& path);
// Where the generated key lives for this SQLite file ("" = "lark_home.db"): beside it.
std::string SecretFilePathFor(const std::string& sqlite_path);

}  // namespace larkhome::server::tokens
