#pragma once
// Small pieces every handler of relayed requests uses to read a request and build its answer.
#include "larkhome/common/json.h"
#include "larkhome/common/tunnel_message.h"

#include <string>
#include <string_view>

namespace larkhome::tunnel {

// A message of `type` answering `request_id`.
TunnelMessage reply(std::string_view type, const std::string& request_id);

// {"error": text}, the text made valid UTF-8.
json::Json error_payload(const std::string& text);

// The payload's text field `key`, or `fallback` when it is missing or not a text.
std::string payload_text(const TunnelMessage& message, const char* key, const char* fallback);

}  // namespace larkhome::tunnel
