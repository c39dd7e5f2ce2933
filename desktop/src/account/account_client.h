#pragma once
// The desktop's client for the relay's account routes: sign in, create an account, read the
// profile, delete the account. Each call is one blocking HTTP exchange (libcurl) that ends in a
// typed result or one ready-to-show text. Call it on a background thread, never the UI thread.
#include "larkhome/common/result.h"
#include "platform/tls_trust.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace larkhome::account {

// The account record the relay returns (extra keys such as created_at are skipped).
struct AuthUser {
    std::uint64_t id = 0;
    std::string account_uid;  // empty when the key is absent
    std::string username;
    std::string nickname;
    bool operator==(const AuthUser&) const = default;
};

// The relay's reply to sign-in and account creation.
struct AuthResponse {
    std::string token;
    AuthUser user;
    bool operator==(const AuthResponse&) const = default;
};

// Whole-exchange limits (connect, send, wait and read the reply body).
struct ClientLimits {
    std::chrono::milliseconds auth{12'000};     // login, register, delete
    std::chrono::milliseconds profile{10'000};  // fetch_profile
};

// Trimmed, every trailing "/" removed; no default is put in for an empty base.
std::string normalize_base(std::string_view base);

// Strict readers of the reply bodies; a failure text names the problem.
Result<AuthResponse> parse_auth_response(std::string_view body);
Result<AuthUser> parse_auth_user(std::string_view body);

// The four calls. Texts of login and register are Chinese, those of profile and delete English;
// an "error" text sent by the relay comes back unchanged. The base must be an absolute http or
// https address; no redirect is followed; a token or header value with control characters is
// refused as an unreachable server, never sent. An https relay is verified against `trust`,
// the tunnel's trust source.
Result<AuthResponse> login(std::string_view base, std::string_view username, std::string_view password,
                           const ClientLimits& limits = {}, const platform::TlsTrust& trust = {});
Result<AuthResponse> register_account(std::string_view base, std::string_view username,
                                      std::string_view password, std::string_view nickname,
                                      const ClientLimits& limits = {}, const platform::TlsTrust& trust = {});
Result<AuthUser> fetch_profile(std::string_view base, std::string_view token, const ClientLimits& limits = {},
                               const platform::TlsTrust& trust = {});
Result<void> delete_account(std::string_view base, std::string_view token, std::string_view password,
                            const ClientLimits& limits = {}, const platform::TlsTrust& trust = {});

// The calls behind one small interface, so the window's actions can be tested with a fake.
// Thread-safe; every method blocks.
class AccountApi {
public:
    virtual ~AccountApi() = default;
    virtual Result<AuthResponse> login(const std::string& base, const std::string& username,
                                       const std::string& password) = 0;
    virtual Result<AuthResponse> register_account(const std::string& base, const std::string& username,
                                                  const std::string& password,
                                                  const std::string& nickname) = 0;
    virtual Result<AuthUser> fetch_profile(const std::string& base, const std::string& token) = 0;
    virtual Result<void> delete_account(const std::string& base, const std::string& token,
                                        const std::string& password) = 0;
};

// The real calls with the given limits and trust source.
class HttpAccountApi final : public AccountApi {
public:
    explicit HttpAccountApi(ClientLimits limits = {}, platform::TlsTrust trust = {})
        : limits_(limits), trust_(std::move(trust)) {}
    Result<AuthResponse> login(const std::string& base, const std::string& username,
                               const std::string& password) override;
    Result<AuthResponse> register_account(const std::string& base, const std::string& username,
                                          const std::string& password, const std::string& nickname) override;
    Result<AuthUser> fetch_profile(const std::string& base, const std::string& token) override;
    Result<void> delete_account(const std::string& base, const std::string& token,
                                const std::string& password) override;

private:
    ClientLimits limits_;
    platform::TlsTrust trust_;
};

}  // namespace larkhome::account
