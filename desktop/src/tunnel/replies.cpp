/*
 * Builds answers to relayed requests, reads text fields out of their payloads and cleans text for
 * the log. A payload that is absent, not an object or holds another type under the key yields the
 * fallback instead of an exception.
 */
#include "tunnel/replies.h"

#include "larkhome/common/log.h"
#include "larkhome/common/utf8.h"

namespace larkhome::tunnel {

TunnelMessage reply(std::string_view type, const std::string& request_id) {
    TunnelMessage message = TunnelMessage::simple(std::string(type));
    message.request_id = request_id;
    return message;
}

json::Json error_payload(const std::string& text) {
    json::Json payload = json::Json::object();
    payload["error"] = utf8::lossy(text);
    return payload;
}

std::string payload_text(const TunnelMessage& message, const char* key, const char* fallback) {
    if (message.payload && message.payload->is_object()) {
        auto it = message.payload->find(key);
        if (it != message.payload->end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

std::string log_text(std::string_view text) { return log::client_text(utf8::lossy(text)); }

std::shared_ptr<spdlog::logger> logger() {
    // Looked up on the first call only; the language makes this initialisation safe across
    // threads.
    static const auto log = larkhome::log::target("larkhome_tovu::tunnel");
    return log;
}

}  // namespace larkhome::tunnel
