#pragma once
// Random bytes from the system's cryptographic generator (OpenSSL's), and the names built from
// them: tokens, request ids, temporary file names. Thread-safe; throws std::runtime_error in the
// (never seen) case that the generator fails, so no caller ever gets predictable bytes.
#include <cstddef>
#include <string>

namespace larkhome {

std::string random_bytes(std::size_t count);

// 2 x `count` lower-case hex digits.
std::string random_hex(std::size_t count);

// A version 4 UUID, lower-case 36-character text ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string uuid_v4();

}  // namespace larkhome
