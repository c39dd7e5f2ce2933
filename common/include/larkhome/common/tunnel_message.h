#pragma once
#include "larkhome/common/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkhome {

// The one record exchanged over the tunnel in both directions: one JSON object
// per WebSocket text message. Field order is the key order on the wire.
// An empty text, a 0 number and a missing payload/data are the same as an
// absent key: writers omit them, the reader fills them in.
struct TunnelMessage {
    std::string type;
    std::string request_id;
    std::string device_id;
    std::string resource_id;
    std::string path;
    std::int64_t range_start = 0;
    std::int64_t range_end = 0;
    std::int64_t total_size = 0;
    std::optional<json::Json> payload;  // a JSON null never lands here
    std::optional<std::string> data;    // raw bytes; Base64 on the wire

    // A message with only `type` set.
    static TunnelMessage simple(std::string type);

    bool operator==(const TunnelMessage&) const = default;
};

// Message types of the tunnel.
namespace tunnel_type {
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kSyncResources = "sync_resources";
inline constexpr std::string_view kStreamRequest = "stream_request";
inline constexpr std::string_view kStreamData = "stream_data";
inline constexpr std::string_view kStreamEnd = "stream_end";
inline constexpr std::string_view kStreamError = "stream_error";
inline constexpr std::string_view kStreamAbort = "stream_abort";
inline constexpr std::string_view kStreamCredit = "stream_credit";
inline constexpr std::string_view kLyricRequest = "lyric_request";
inline constexpr std::string_view kLyricResponse = "lyric_response";
inline constexpr std::string_view kUploadStart = "upload_start";
inline constexpr std::string_view kUploadChunk = "upload_chunk";
inline constexpr std::string_view kUploadEnd = "upload_end";
inline constexpr std::string_view kUploadAck = "upload_ack";
inline constexpr std::string_view kUploadError = "upload_error";
}  // namespace tunnel_type

// Result of reading one message: the record, or a readable description of the first fault.
struct TunnelReadResult {
    std::optional<TunnelMessage> message;
    std::string error;
    explicit operator bool() const { return message.has_value(); }
};

// Strict reader, used by both programs. Accepts one JSON object (or the array
// form: the ten values in key order, at most ten, `type` required) surrounded
// by optional white space. Faults: anything else after the value, duplicate
// keys, a missing `type`, null or non-text for a text key, a fraction, exponent
// or out-of-range integer for a number key, `data` that is neither null nor
// canonical Base64 text. Unknown keys are skipped with their values.
// `spare`, when given: a buffer whose storage the bytes of `data` may take over (a reader that
// keeps the buffers of earlier chunks decodes into them without allocating or zero-filling).
// It is taken only by a message of the common shape; its content is of no meaning afterwards.
TunnelReadResult read_tunnel_message(std::string_view text, std::string* spare = nullptr);

// Desktop writer: compact object, `type` always, every other key only when not
// empty/0/none; a present but empty `data` is written as null.
std::string write_tunnel_message_desktop(const TunnelMessage& message);

// The same text written into `out`, whose old content is replaced; its storage is reused, so
// a writer that keeps one buffer allocates nothing per message once it has grown. Throws like
// the above (a payload that cannot be written); `out` is then unspecified.
void write_tunnel_message_desktop_to(const TunnelMessage& message, std::string& out);

// Relay writer: same keys and omissions (empty `data` omitted), "<", ">" and
// "&" escaped as \u003c, \u003e, \u0026, and a trailing newline.
std::string write_tunnel_message_relay(const TunnelMessage& message);

}  // namespace larkhome
