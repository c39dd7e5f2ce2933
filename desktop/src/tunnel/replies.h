#pragma once
// Small pieces every handler of relayed requests uses to read a request, build its answer and
// log it.
#include "larkhome/common/json.h"
#include "larkhome/common/tunnel_message.h"

#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace larkhome::tunnel {

// A message of `type` answering `request_id`.
TunnelMessage reply(std::string_view type, const std::string& request_id);

// {"error": text}, the text made valid UTF-8.
json::Json error_payload(const std::string& text);

// The payload's text field `key`, or `fallback` when it is missing or not a text.
std::string payload_text(const TunnelMessage& message, const char* key, const char* fallback);

// Text that came from the relay or from a file name, made safe for a log line: bytes that are
// not UTF-8 replaced, then the relay's rule (larkhome::log::client_text: escaped, cut at 256
// bytes), so that a name can never forge a line of its own.
std::string log_text(std::string_view text);

// The tunnel's log target, "larkhome_tovu::tunnel"; any thread.
std::shared_ptr<spdlog::logger> logger();

}  // namespace larkhome::tunnel
