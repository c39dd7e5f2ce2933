// Fuzz target: the Base64 decoder. Whatever decodes must encode back to the
// same text (the decoder accepts only the canonical form); any bytes must
// round-trip through encode and decode.
#include "larkhome/common/base64.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto bytes = larkhome::base64::decode(text); bytes && larkhome::base64::encode(*bytes) != text)
        std::abort();
    auto round = larkhome::base64::decode(larkhome::base64::encode(text));
    if (!round || *round != text) std::abort();
    return 0;
}
