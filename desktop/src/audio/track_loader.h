#pragma once
// Track loading helpers: the converter fallback and its cache.

#include "audio/audio_engine.h"
#include "audio/output.h"
#include "larkhome/common/result.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace larkhome::audio {

// The resource id reduced to ASCII letters, digits, "_" and "-";
// "audio_fallback" when nothing is left.
std::string cache_name_for(std::string_view resource_id);

// The per-user cache folder in the temporary folder:
// "larkhome-tovu-audio-cache-<uid>".
std::filesystem::path default_cache_dir();

// Creates `dir` (and missing parents) as a private folder (0700) of this
// user. An existing folder must be a real folder owned by this user; its
// group and other permission bits are removed. On failure the system's error
// text.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Converts `path` to a cached 16-bit PCM WAV at 44100 Hz (reusing an earlier
// conversion) and opens a decoder on it (never null); a text for the user
// when any step fails.
Result<std::unique_ptr<Source>> fallback_decode_via_afconvert(const std::filesystem::path& path,
                                                              std::string_view resource_id,
                                                              const ConverterSettings& settings);

// Keeps the file just written plus the two most recently modified other
// ".wav" files of the cache folder and deletes the rest.
void prune_audio_cache(const std::filesystem::path& cache_dir, const std::filesystem::path& just_written);

}  // namespace larkhome::audio
