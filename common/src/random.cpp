/*
 * Draws bytes from OpenSSL's generator and formats them as raw text, hex or a UUID; a generator
 * failure surfaces as an exception from each of the three.
 */
#include "larkhome/common/random.h"

#include "larkhome/common/text.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace larkhome {

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("the system's random generator failed");
    return out;
}

std::string random_hex(std::size_t count) { return text::hex_lower(random_bytes(count)); }

std::string uuid_v4() {
    std::string b = random_bytes(16);
    // Only the top bits are replaced: 0xAB becomes 0x4B here, and 0xFF in b[8] becomes 0xBF.
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = text::hex_lower(b);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) +
           '-' + hex.substr(20);
}

}  // namespace larkhome
