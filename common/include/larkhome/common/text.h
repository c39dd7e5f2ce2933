#pragma once
// ASCII text helpers of both programs: case folding that never touches a UTF-8 byte (the C
// library's tolower depends on the locale the window sets), and hex digits both ways.
#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace larkhome::text
