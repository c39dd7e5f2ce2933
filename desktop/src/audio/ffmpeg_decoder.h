#pragma once
// FFmpeg decoding of one audio file into interleaved float samples.

#include "audio/output.h"
#include "larkhome/common/result.h"
#include "platform/fs.h"

#include <filesystem>
#include <memory>
#include <string>

namespace larkhome::audio {

using FileHandle = platform::UniqueFd;

// Opens a regular file for reading without ever blocking (a FIFO, device or
// folder is refused). With `no_follow`, a symbolic link is refused too.
// On failure the system's error text.
Result<FileHandle> open_for_reading(const std::filesystem::path& path, bool no_follow = false);

// Size of the read buffer between the file and the demuxer.
inline constexpr int kDecoderReadBuffer = 8192;

// Creates a decoder reading `file` through an 8192-byte buffer. The container
// must be one of MP3, FLAC, MP4/M4A, WAV, Ogg or ADTS AAC; anything else is
// refused (the converter handles it). Never null on success.
Result<std::unique_ptr<Source>> make_ffmpeg_decoder(FileHandle file);

}  // namespace larkhome::audio
