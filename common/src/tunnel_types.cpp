#include "larkhome/common/tunnel_types.h"

#include "larkhome/common/json.h"

#include <algorithm>

namespace larkhome {
namespace {

// A type is the peer's text and may be long: the log shows its start.
constexpr std::size_t kLoggedTypeBytes = 64;

std::string_view side_name(TunnelSide side) { return side == TunnelSide::Relay ? "relay" : "desktop"; }

}  // namespace

std::vector<std::string> handled_kinds_faults(TunnelSide side, std::span<const TunnelKind> handled) {
    std::vector<std::string> faults;
    for (const auto& row : kTunnelTypes) {
        const bool listed = std::find(handled.begin(), handled.end(), row.kind) != handled.end();
        if (row.receiver == side && !listed)
            faults.push_back("\"" + std::string(row.type) + "\" is sent to the " +
                             std::string(side_name(side)) + ", which has no handler for it");
        if (row.receiver != side && listed)
            faults.push_back("\"" + std::string(row.type) + "\" is listed as handled by the " +
                             std::string(side_name(side)) + ", which sends it");
    }
    return faults;
}

void UnhandledTunnelTypes::note(spdlog::logger& log, std::string_view type) {
    if (logged_) return;
    logged_ = true;
    // The dump quotes the text and escapes control characters; a character cut in two shows as U+FFFD.
    const std::string shown = json::dump(json::Json(std::string(type.substr(0, kLoggedTypeBytes))));
    log.warn("⚠️ 忽略未处理的隧道消息类型: {}{} (本次连接不再记录此类消息)", shown,
             type.size() > kLoggedTypeBytes ? "…" : "");
}

}  // namespace larkhome
