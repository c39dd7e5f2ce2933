// Fuzz target: the header helpers of relayed requests: byte ranges (with any
// catalogue size, negative ones too), the disposition header, upload names
// and the cross-origin decision. Results stay inside their promises.
#include "handlers/relay_parts.h"
#include "http/cors.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace larkhome::server;
    std::int64_t catalogue_size = 0;
    if (size >= 8) {
        std::memcpy(&catalogue_size, data, 8);
        data += 8;
        size -= 8;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto range = handlers::ParseByteRange(text, catalogue_size);
    const std::int64_t real = std::max<std::int64_t>(catalogue_size, 0);
    if (range.first < 0) std::abort();
    if (!handlers::Unsatisfiable(range, real)) {
        // What a reply would serve: inside the file, first <= last (length last - first + 1).
        if (range.partial && !(range.first <= range.last && range.last <= real - 1)) std::abort();
        if (!range.partial && (range.first != 0 || range.last != real - 1)) std::abort();
    }
    const std::string disposition = handlers::ContentDisposition("inline", text);
    for (char c : disposition)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
    const std::string base = handlers::UploadBaseName(text);
    if (base.find('/') != std::string::npos || base == "." || base == "..") std::abort();
    (void)handlers::UploadCategory(text);
    const auto half = text.size() / 2;
    (void)http::DecideCors("GET", std::string(text.substr(0, half)), std::string(text.substr(half)));
    return 0;
}
