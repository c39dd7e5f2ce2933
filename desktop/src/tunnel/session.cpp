/*
 * Writes the whole catalogue into one message text and measures the finished text, because the
 * limit applies to the bytes sent and not to the number of items. A standard exception while
 * building or writing it is logged and becomes an empty result.
 */
#include "tunnel/session.h"
#include "tunnel/replies.h"

#include "larkhome/common/log.h"
#include "larkhome/common/resource_item_json.h"
#include "larkhome/common/tunnel_message.h"
#include "tunnel/ws_client.h"

namespace larkhome::tunnel {

std::optional<std::string> catalogue_message(const std::string& device_id,
                                             const std::vector<ResourceItem>& items) {
    std::string text;
    try {
        TunnelMessage message = TunnelMessage::simple(std::string(tunnel_type::kSyncResources));
        message.device_id = device_id;
        message.payload = resource_items_to_json(items);
        text = write_tunnel_message_desktop(message);
    } catch (const std::exception& e) {
        logger()->warn("⚠️ 资源索引序列化失败: {}", e.what());
        return std::nullopt;
    }
    // A text of exactly kMaxMessageBytes still passes.
    if (text.size() > kMaxMessageBytes) {
        logger()->warn("⚠️ 资源索引共 {} 项 ({} 字节)，超过隧道单条消息上限 {} 字节，未上报", items.size(),
                       text.size(), kMaxMessageBytes);
        return std::nullopt;
    }
    return text;
}

}  // namespace larkhome::tunnel
