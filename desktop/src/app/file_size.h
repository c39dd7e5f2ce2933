#pragma once
// Byte counts as the window shows them: "1023 B", "1.5 KB", "12.0 MB", "1.00 GB" (steps of 1024).
#include <cstdint>
#include <string>

namespace larkhome::app {

// Pure; never fails. Units are chosen before rounding, so 1,048,575 bytes is "1024.0 KB".
std::string format_file_size(std::uint64_t bytes);

}  // namespace larkhome::app
