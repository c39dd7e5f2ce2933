/*
 * Checks account names and passwords against character and byte limits, returning the first fault
 * found; both checks count characters with utf8::char_count, so the text must already be valid
 * UTF-8.
 */
#include "larkhome/common/account_rules.h"

#include "larkhome/common/utf8.h"

namespace larkhome::account_rules {

namespace {

Fault check_length(std::size_t chars, std::size_t min, std::size_t max) {
    if (chars < min) return Fault::TooShort;
    if (chars > max) return Fault::TooLong;
    return Fault::None;
}

}  // namespace

bool has_control_char(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080..U+009F is C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            // C2 85 (U+0085) is refused here, while C2 A0 (U+00A0) passes.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

Fault check_username(std::string_view username) {
    // Only the trimmed text is judged: "bob\t" passes this control check and "b\tob" fails, so a
    // caller storing the name must trim it too.
    const std::string_view trimmed = utf8::trim(username);
    if (has_control_char(trimmed)) return Fault::ControlChar;
    return check_length(utf8::char_count(trimmed), kMinUsernameChars, kMaxUsernameChars);
}

Fault check_password(std::string_view password) {
    if (password.find('\0') != std::string_view::npos) return Fault::ControlChar;
    if (const Fault f = check_length(utf8::char_count(password), kMinPasswordChars, kMaxPasswordChars);
        f != Fault::None)
        return f;
    // Characters take up to four bytes, so a password within the character limit can still exceed
    // this one.
    if (password.size() > kMaxPasswordBytes) return Fault::TooManyBytes;
    return Fault::None;
}

}  // namespace larkhome::account_rules
