#pragma once
// The relay's name for the shared rule that makes client text safe for a log line
// (larkhome::log::client_text): escaped, and cut at kLogTextLimit bytes with its length noted.
#include "larkhome/common/log.h"

#include <string>
#include <string_view>

namespace larkhome::server::http {

inline constexpr std::size_t kLogTextLimit = log::kClientTextLimit;

inline std::string LogText(std::string_view text) { return log::client_text(text); }

}  // namespace larkhome::server::http
