// Fuzz target: the tunnel message reader (fast path and full reader). A text
// it accepts must survive a write and a second read unchanged.
#include "larkhome/common/tunnel_message.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = larkhome::read_tunnel_message(text);
    if (!read) return 0;
    for (const std::string& written : {larkhome::write_tunnel_message_desktop(*read.message),
                                       larkhome::write_tunnel_message_relay(*read.message)}) {
        auto again = larkhome::read_tunnel_message(written);
        if (!again || !(*again.message == *read.message)) std::abort();
    }
    return 0;
}
