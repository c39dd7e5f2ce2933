#pragma once
// The one table of file extensions both programs know: the desktop's scanner gives each shared
// file its kind and MIME type from it, and the relay files each upload from a phone under the
// same kind.
#include <string_view>

namespace larkhome::media {

struct MediaKind {
    const char* mime_type;
    const char* type;  // "audio", "video", "image" or "file"
};

// What every extension outside the table is.
inline constexpr MediaKind kOtherKind = {"application/octet-stream", "file"};

// The kind of an extension given without its dot, in any ASCII letter case; kOtherKind when
// the table does not hold it.
MediaKind kind_of_extension(std::string_view extension);

}  // namespace larkhome::media
