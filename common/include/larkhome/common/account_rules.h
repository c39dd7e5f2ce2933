#pragma once
// The rules an account's user name and password must meet, shared by the relay (which refuses a
// new account that breaks them) and the desktop window (which says so before it sends anything).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace larkhome::account_rules {

// Lengths count Unicode characters, on the trimmed user name.
inline constexpr std::size_t kMinUsernameChars = 3;
inline constexpr std::size_t kMaxUsernameChars = 32;
inline constexpr std::size_t kMinPasswordChars = 6;
inline constexpr std::size_t kMaxPasswordChars = 64;
// bcrypt reads at most 72 bytes: a longer password would be cut silently, so it is refused.
inline constexpr std::size_t kMaxPasswordBytes = 72;

enum class Fault : std::uint8_t {
    None,
    TooShort,
    TooLong,
    TooManyBytes,  // password only
    ControlChar,   // user name: any control character; password: NUL
};

// True when the text holds a C0 control character, DEL or a C1 control character (U+0080 to
// U+009F). PostgreSQL cuts a text at NUL, and the others only ever come from a broken client.
bool has_control_char(std::string_view text);

// The user name as sent, trimmed here first (valid UTF-8 expected).
Fault check_username(std::string_view username);
// The password as typed; never trimmed.
Fault check_password(std::string_view password);

}  // namespace larkhome::account_rules
