#pragma once
// ASCII text helpers of both programs: case folding that never touches a UTF-8 byte (the C
// library's tolower depends on the locale the window sets), and hex digits both ways.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::text {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// A-Z lower-cased; every other byte unchanged.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string ascii_lower(std::string_view text);

// Equal when A-Z and a-z are taken as the same; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// Two lower-case hex digits per byte.
std::string hex_lower(std::string_view bytes);

// The value of one hex digit (either case), or -1.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Texts with holes: "{}" in a template stands for a number or a detail put in when the text is
// made (the relay's "登录尝试过于频繁，请在 {} 秒后重试", say).

// The template with each "{}" replaced, in order, by the next argument; extra "{}" stay.
std::string fill(std::string_view templ, std::span<const std::string_view> args);
inline std::string fill(std::string_view templ, std::initializer_list<std::string_view> args) {
    return fill(templ, std::span<const std::string_view>(args.begin(), args.size()));
}
// One argument, without a braced list (which GCC 12 refuses inside a co_await expression).
inline std::string fill(std::string_view templ, const std::string_view& arg) {
    return fill(templ, std::span<const std::string_view>(&arg, 1));
}

// The pieces of `text` that stand in the holes of `templ`, when `text` is `templ` filled in;
// none otherwise. A hole may hold anything, also the empty text; each literal piece between two
// holes is found at its first place after the previous one, and the last hole takes the rest.
std::optional<std::vector<std::string_view>> match_template(std::string_view templ, std::string_view text);

}  // namespace larkhome::text
