// Fuzz target: the tunnel message readers: the general reader (fast path and
// full reader) and the relay's straight catalogue reader. A text the general
// reader accepts must survive a write and a second read unchanged; a text the
// catalogue reader accepts must be a catalogue the general reader accepts too,
// with as many records as its payload holds.
#include "larkhome/common/tunnel_message.h"
#include "tunnel/sync_reader.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = larkhome::read_tunnel_message(text);
    if (auto records = larkhome::server::tunnel::ReadSyncMessage(text)) {
        if (!read || read.message->type != "sync_resources" || !read.message->payload ||
            !read.message->payload->is_array() || read.message->payload->size() != records->size())
            std::abort();
    }
    if (!read) return 0;
    for (const std::string& written : {larkhome::write_tunnel_message_desktop(*read.message),
                                       larkhome::write_tunnel_message_relay(*read.message)}) {
        auto again = larkhome::read_tunnel_message(written);
        if (!again || !(*again.message == *read.message)) std::abort();
    }
    return 0;
}
