#pragma once
// The folder scanner: shared roots in, catalogue of ResourceItem records out.
#include "larkhome/common/resource_item.h"
#include "platform/system.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::scanner {

// Kind and MIME type of a file by its extension (without the dot, any case).
struct FileKind {
    const char* mime_type;
    const char* type;  // "audio", "video", "image" or "file"
};
FileKind classify_extension(std::string_view extension);

// The sandbox root first, then each shared folder (trimmed, canonical when possible) that is
// not already listed. Texts are UTF-8 (invalid bytes replaced).
std::vector<std::string> collect_scan_roots(const std::filesystem::path& sandbox_root,
                                            const std::vector<std::string>& shared_folders,
                                            const platform::Folders& folders = platform::Folders::system());

// Whether a root opens as a folder now (links followed). One that does not (an unplugged drive,
// a deleted, replaced or unreadable folder) is passed over by a scan, which so says nothing of
// its files.
bool root_reachable(const std::string& root, const platform::Folders& folders = platform::Folders::system());

// Walks the roots under a time budget and describes every media or document file found.
// Never fails; what cannot be read is left out. Locations the sandbox refuses (system places
// and the home folder's private entries) are not walked, and the settings file is never listed.
std::vector<ResourceItem> scan_folders(const std::vector<std::string>& roots, std::uint64_t user_id,
                                       const std::string& device_id, std::chrono::nanoseconds budget,
                                       const platform::Folders& folders = platform::Folders::system());

// "res_" + the first 8 bytes, in hex, of MD5("{path}:{size}:{mtime_ns}").
std::string generate_resource_id(std::string_view path, std::uint64_t size, unsigned __int128 mtime_ns);

// A duration in the short debug form used in log lines: "45s", "1.5s", "250ms", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace larkhome::scanner
