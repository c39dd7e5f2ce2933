#pragma once
// Pure parts of the relayed file requests, kept free of sockets so they are
// tested directly: the byte range of a stream, the disposition header and the
// upload category.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkhome::server::handlers {

struct ByteRange {
    std::int64_t first = 0;
    std::int64_t last = -1;  // inclusive
    bool partial = false;
};

// The range of a stream reply for a "Range" header and the catalogue size.
// Only "bytes=" ranges count; of a list only the first number is read. A
// negative size counts as 0.
ByteRange ParseByteRange(std::string_view header, std::int64_t size);

// A partial range that cannot be served (its first byte is not below the size).
inline bool Unsatisfiable(const ByteRange& r, std::int64_t size) { return r.partial && r.first >= size; }

// "inline; filename=\"...\"" with quotes and backslashes escaped and control
// characters removed; non-ASCII names get an ASCII fallback ("_" per
// character) plus filename*=UTF-8''<percent-encoded>.
std::string ContentDisposition(std::string_view disposition, std::string_view name);

// Upload category by the file name's extension: "image", "audio", "video" or "file".
std::string UploadCategory(std::string_view filename);

// The last path component of an uploaded part's file name; "" when none.
std::string UploadBaseName(std::string_view filename);

}  // namespace larkhome::server::handlers
