#pragma once
// The tunnel's message types in one table: each type's text on the wire, the side that receives
// it and the keys it uses besides `type`. Both programs dispatch on the kind looked up here, and
// each side's tests check its list of handled kinds against the table.
#include "larkhome/common/tunnel_message.h"

#include <spdlog/spdlog.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome {

enum class TunnelKind : std::uint8_t {
    Ping,
    Pong,
    SyncResources,
    StreamRequest,
    StreamData,
    StreamEnd,
    StreamError,
    StreamAbort,
    StreamCredit,
    LyricRequest,
    LyricResponse,
    UploadStart,
    UploadChunk,
    UploadEnd,
    UploadAck,
    UploadError,
};

// The side that receives a type; the other side sends it.
enum class TunnelSide : std::uint8_t { Relay, Desktop };

// The keys of a type besides `type`, one bit each.
using TunnelKeys = std::uint16_t;
namespace tunnel_key {
inline constexpr TunnelKeys kRequestId = 1u << 0;
inline constexpr TunnelKeys kDeviceId = 1u << 1;
inline constexpr TunnelKeys kResourceId = 1u << 2;
inline constexpr TunnelKeys kPath = 1u << 3;
inline constexpr TunnelKeys kRangeStart = 1u << 4;
inline constexpr TunnelKeys kRangeEnd = 1u << 5;
inline constexpr TunnelKeys kTotalSize = 1u << 6;
inline constexpr TunnelKeys kPayload = 1u << 7;
inline constexpr TunnelKeys kData = 1u << 8;
}  // namespace tunnel_key

struct TunnelTypeInfo {
    TunnelKind kind;
    std::string_view type;
    TunnelSide receiver;
    TunnelKeys keys;  // the keys a message of this type may carry; an optional one included
};

// One row per kind, in the order of TunnelKind.
inline constexpr std::array<TunnelTypeInfo, 16> kTunnelTypes = {{
    {TunnelKind::Ping, tunnel_type::kPing, TunnelSide::Relay, 0},
    {TunnelKind::Pong, tunnel_type::kPong, TunnelSide::Desktop, 0},
    {TunnelKind::SyncResources, tunnel_type::kSyncResources, TunnelSide::Relay,
     tunnel_key::kDeviceId | tunnel_key::kPayload},
    // `total_size`, when present: the bytes of the range the desktop may send before a
    // "stream_credit" allows more (a relay without flow control leaves it out: no limit).
    {TunnelKind::StreamRequest, tunnel_type::kStreamRequest, TunnelSide::Desktop,
     tunnel_key::kRequestId | tunnel_key::kResourceId | tunnel_key::kPath | tunnel_key::kRangeStart |
         tunnel_key::kRangeEnd | tunnel_key::kTotalSize},
    {TunnelKind::StreamData, tunnel_type::kStreamData, TunnelSide::Relay,
     tunnel_key::kRequestId | tunnel_key::kResourceId | tunnel_key::kData},
    {TunnelKind::StreamEnd, tunnel_type::kStreamEnd, TunnelSide::Relay, tunnel_key::kRequestId},
    {TunnelKind::StreamError, tunnel_type::kStreamError, TunnelSide::Relay,
     tunnel_key::kRequestId | tunnel_key::kPayload},
    {TunnelKind::StreamAbort, tunnel_type::kStreamAbort, TunnelSide::Desktop, tunnel_key::kRequestId},
    // `total_size`: the bytes of the range the desktop may have sent in all, from now on (it only grows).
    {TunnelKind::StreamCredit, tunnel_type::kStreamCredit, TunnelSide::Desktop,
     tunnel_key::kRequestId | tunnel_key::kTotalSize},
    {TunnelKind::LyricRequest, tunnel_type::kLyricRequest, TunnelSide::Desktop,
     tunnel_key::kRequestId | tunnel_key::kResourceId | tunnel_key::kPath},
    {TunnelKind::LyricResponse, tunnel_type::kLyricResponse, TunnelSide::Relay,
     tunnel_key::kRequestId | tunnel_key::kPayload},
    {TunnelKind::UploadStart, tunnel_type::kUploadStart, TunnelSide::Desktop,
     tunnel_key::kRequestId | tunnel_key::kTotalSize | tunnel_key::kPayload},
    {TunnelKind::UploadChunk, tunnel_type::kUploadChunk, TunnelSide::Desktop,
     tunnel_key::kRequestId | tunnel_key::kRangeStart | tunnel_key::kData},
    {TunnelKind::UploadEnd, tunnel_type::kUploadEnd, TunnelSide::Desktop,
     tunnel_key::kRequestId | tunnel_key::kTotalSize | tunnel_key::kPayload},
    {TunnelKind::UploadAck, tunnel_type::kUploadAck, TunnelSide::Relay,
     tunnel_key::kRequestId | tunnel_key::kPath},
    {TunnelKind::UploadError, tunnel_type::kUploadError, TunnelSide::Relay,
     tunnel_key::kRequestId | tunnel_key::kPayload},
}};

constexpr bool tunnel_types_in_kind_order() {
    for (std::size_t i = 0; i < kTunnelTypes.size(); ++i)
        if (static_cast<std::size_t>(kTunnelTypes[i].kind) != i) return false;
    return true;
}
static_assert(tunnel_types_in_kind_order(), "kTunnelTypes lists one row per TunnelKind, in its order");

constexpr const TunnelTypeInfo& tunnel_type_info(TunnelKind kind) {
    return kTunnelTypes[static_cast<std::size_t>(kind)];
}

// The kind of a type text, compared exactly (so "Ping" is no kind); nullopt when the table has
// no such type.
constexpr std::optional<TunnelKind> find_tunnel_kind(std::string_view type) {
    for (const auto& row : kTunnelTypes)
        if (row.type == type) return row.kind;
    return std::nullopt;
}

// What is wrong with the list of kinds `side` declares it handles: one line for each type the
// table sends toward `side` that the list lacks, and one for each listed type that `side` sends
// itself. Empty when the list matches the table.
std::vector<std::string> handled_kinds_faults(TunnelSide side, std::span<const TunnelKind> handled);

// One tunnel session's record of messages it dropped for their type (not in the table, or not
// one this side receives). Only the first is logged: a peer of another version may send such a
// type every few seconds, and one line per session says enough. One thread.
class UnhandledTunnelTypes {
public:
    // Logs `type` at warn level on `log` the first time in this session; nothing after that.
    void note(spdlog::logger& log, std::string_view type);

private:
    bool logged_ = false;
};

}  // namespace larkhome
