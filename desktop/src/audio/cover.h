#pragma once
// Track metadata: duration and the cover picture (embedded or a side file).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace larkhome::audio {

enum class CoverFormat { Png, Jpeg, Webp, Gif, Bmp };

// A cover picture's bytes as stored, not decoded.
struct CoverImage {
    std::vector<std::uint8_t> bytes;
    CoverFormat format = CoverFormat::Jpeg;
};

using CoverRef = std::shared_ptr<const CoverImage>;

// Format from the leading bytes: JPEG, PNG, WEBP or GIF; none when no signature matches.
std::optional<CoverFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// Everything the track loader needs from the metadata reader. Reading never
// fails: an unreadable file yields no duration and no picture.
struct TrackMetadata {
    std::optional<double> duration_secs;  // only when above 0
    CoverRef embedded_cover;
};

TrackMetadata read_track_metadata(const std::filesystem::path& path);

// The first usable side picture next to `audio_path`: "<stem>.jpg", "<stem>.png",
// "cover.jpg", "cover.png", "folder.jpg", "album.jpg" (129 bytes to 8 MiB - 1).
CoverRef find_side_cover(const std::filesystem::path& audio_path);

// Embedded picture first, then side files.
CoverRef find_cover(const std::filesystem::path& audio_path, const TrackMetadata& meta);

}  // namespace larkhome::audio
