#pragma once
// Case mapping of UTF-8 text as the window needs it: ASCII-only for search and settings, full
// Unicode lower-casing for the name order.
#include "larkhome/common/text.h"

#include <string>
#include <string_view>

namespace larkhome::app {

// One byte with A-Z lower-cased.
constexpr char ascii_lower_char(char c) { return text::ascii_lower(c); }

// ASCII A-Z lower-cased, other bytes unchanged.
using text::ascii_lower;

// Full Unicode lower-case mapping of UTF-8 text (invalid bytes kept as they are).
std::string unicode_lower(std::string_view text);

}  // namespace larkhome::app
