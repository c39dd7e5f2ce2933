#pragma once
// Base64 of the tunnel's "data" texts: the standard alphabet, strict on the way in.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkhome::base64 {

// Characters of the text for `bytes` input bytes.
constexpr std::size_t encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Standard alphabet (A-Z a-z 0-9 + /), "=" padding to a multiple of four, no line breaks.
std::string encode(std::string_view bytes);

// The same text appended to `out` in place: no temporary string. Never fails.
void encode_append(std::string_view bytes, std::string& out);

// The same text written to `out`, which has room for encoded_size(bytes.size()) characters;
// returns the end of what was written.
char* encode_to(std::string_view bytes, char* out);

// Strict decoding of the form above: any character outside the alphabet (white
// space included), a missing or surplus "=", or non-zero bits left over in the
// last character make the whole text invalid (nullopt). "" decodes to "".
std::optional<std::string> decode(std::string_view text);

// The same decoding into `out`, whose old content is replaced (its storage is reused: when it
// is already as long as the result, nothing is zero-filled first). False for invalid text, and
// `out` is then left empty.
bool decode_to(std::string_view text, std::string& out);

}  // namespace larkhome::base64
