#pragma once
// UTF-8 checks, repair, trimming and encoding shared by both programs.
#include <string>
#include <string_view>

namespace larkhome::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid(std::string_view bytes);

// Converts arbitrary bytes to UTF-8, replacing each maximal invalid sequence with U+FFFD.
std::string lossy(std::string_view bytes);

// Unicode-aware trim of leading/trailing white space (ASCII white space plus
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view text);

// The bytes of the control character `text` starts with: 1 for U+0000-U+001F and U+007F, 2 for
// U+0080-U+009F (C2 80-C2 9F), 0 when it starts with anything else. Terminals act on both
// sets, so text from outside loses them before it reaches a file name or a log line.
std::size_t control_length(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// Appends the UTF-8 bytes of `cp` to `out`: one to four bytes by the value's size, up to
// 0x1FFFFF. Bits are packed as they are (a surrogate gives its three-byte form), so a
// character decoded leniently from bytes writes back those same bytes.
void encode(char32_t cp, std::string& out);

}  // namespace larkhome::utf8
