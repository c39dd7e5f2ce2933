#pragma once
// The system's audio converter program: on macOS /usr/bin/afconvert, on
// Linux the ffmpeg program found on PATH. Both turn an audio file into a
// 16-bit little-endian PCM WAV file at 44100 Hz.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::platform {

// The converter's name as used in texts ("afconvert" or "ffmpeg").
std::string_view audio_converter_name();

// The converter program: /usr/bin/afconvert on macOS, else "ffmpeg" looked
// up on PATH. Empty when none is found.
std::filesystem::path find_audio_converter();

// The converter's arguments (without the program) for one conversion.
std::vector<std::string> audio_converter_args(const std::filesystem::path& source,
                                              const std::filesystem::path& output);

struct ConverterRun {
    enum class Outcome { Finished, NotStarted, TimedOut };
    Outcome outcome = Outcome::NotStarted;
    int exit_status = -1;     // when Finished: the exit code, or -1 when killed by a signal
    std::string start_error;  // when NotStarted: the system's error text
    std::string stderr_text;  // captured standard error (bounded)
};

// Runs `program` with the converter arguments, no shell, standard input from
// /dev/null, standard output and error captured. A run longer than `timeout`
// is killed and reaped.
ConverterRun run_audio_converter(const std::filesystem::path& program, const std::filesystem::path& source,
                                 const std::filesystem::path& output, std::chrono::milliseconds timeout);

}  // namespace larkhome::platform
