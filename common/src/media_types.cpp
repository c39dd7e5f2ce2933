/*
 * Maps a file extension to its MIME type and a coarse group (audio, video, image or file) by a
 * linear search through a constant table, with a fallback for extensions not listed.
 */
#include "larkhome/common/media_types.h"

#include "larkhome/common/text.h"

namespace larkhome::media {

namespace {

struct ExtensionRow {
    std::string_view extension;
    MediaKind kind;
};

// Extensions are in lower case without a dot, and each occurs once, so the order of rows does not
// affect the result.
constexpr ExtensionRow kExtensions[] = {
    {"mp3", {"audio/mpeg", "audio"}},
    {"m4a", {"audio/mp4", "audio"}},
    {"wav", {"audio/wav", "audio"}},
    {"aac", {"audio/aac", "audio"}},
    {"ogg", {"audio/ogg", "audio"}},
    {"flac", {"audio/flac", "audio"}},
    {"mp4", {"video/mp4", "video"}},
    {"mkv", {"video/x-matroska", "video"}},
    {"mov", {"video/quicktime", "video"}},
    {"avi", {"video/x-msvideo", "video"}},
    {"webm", {"video/webm", "video"}},
    {"jpg", {"image/jpeg", "image"}},
    {"jpeg", {"image/jpeg", "image"}},
    {"png", {"image/png", "image"}},
    {"gif", {"image/gif", "image"}},
    {"svg", {"image/svg+xml", "image"}},
    {"bmp", {"image/bmp", "image"}},
    {"webp", {"image/webp", "image"}},
    {"pdf", {"application/pdf", "file"}},
    {"txt", {"text/plain", "file"}},
    {"md", {"text/markdown", "file"}},
    {"doc", {"application/msword", "file"}},
    {"docx", {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "file"}},
    {"xls", {"application/vnd.ms-excel", "file"}},
    {"xlsx", {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "file"}},
    {"zip", {"application/zip", "file"}},
    {"epub", {"application/epub+zip", "file"}},
};

}  // namespace

// Letter case is ignored: "JPG" gives image/jpeg. The caller has to strip the dot, since ".jpg"
// matches no row and gets kOtherKind, as does an empty extension.
MediaKind kind_of_extension(std::string_view extension) {
    for (const auto& row : kExtensions)
        if (text::ascii_iequals(extension, row.extension)) return row.kind;
    return kOtherKind;
}

}  // namespace larkhome::media
