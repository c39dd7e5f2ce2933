#pragma once
// Case mapping of UTF-8 text as the window needs it: ASCII-only for search and settings, full
// Unicode lower-casing for the name order.
#include <string>
#include <string_view>

namespace larkhome::app {

// One byte with A-Z lower-cased.
constexpr char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// ASCII A-Z lower-cased, other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Full Unicode lower-case mapping of UTF-8 text (invalid bytes kept as they are).
std::string unicode_lower(std::string_view text);

}  // namespace larkhome::app
