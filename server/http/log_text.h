#pragma once
// Client text on its way into a log line (file names, device names, paths,
// reasons a peer gave): control characters, quotes and backslashes become
// \xNN, so no client can start a forged line or break a quoted field, and a
// value longer than kLogTextLimit bytes is cut there with its full length
// noted, so no client can fill the log with one value.
#include <cstddef>
#include <string>
#include <string_view>

namespace larkhome::server::http {

inline constexpr std::size_t kLogTextLimit = 256;

std::string LogText(std::string_view text);

}  // namespace larkhome::server::http
