#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace larkhome::base64 {

// Standard alphabet (A-Z a-z 0-9 + /), "=" padding to a multiple of four, no line breaks.
std::string encode(std::string_view bytes);

// Strict decoding of the form above: any character outside the alphabet (white
// space included), a missing or surplus "=", or non-zero bits left over in the
// last character make the whole text invalid (nullopt). "" decodes to "".
std::optional<std::string> decode(std::string_view text);

}  // namespace larkhome::base64
