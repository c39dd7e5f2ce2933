#pragma once
// Client text on its way into a log line (file names, device names, paths,
// reasons a peer gave): control characters, quotes and backslashes become
// \xNN, so no client can start a forged line or break a quoted field.
#include <string>
#include <string_view>

namespace larkhome::server::http {

std::string LogText(std::string_view text);

}  // namespace larkhome::server::http
