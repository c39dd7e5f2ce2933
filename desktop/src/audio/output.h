#pragma once
// The audio output facility the playback engine talks to: an open output
// device ("stream"), sinks created on it, and the decoded sources a sink plays.
// The engine only uses these interfaces, so tests can substitute any part.

#include "larkhome/common/result.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace larkhome::audio {

// Interleaved 32-bit float samples at this rate and channel count.
struct OutputFormat {
    int sample_rate = 44100;
    int channels = 2;
};

// A decoded track. Not thread-safe: the sink that owns it serialises calls.
class Source {
public:
    virtual ~Source() = default;
    // Called once by the sink before the first read.
    virtual void set_output_format(OutputFormat format) = 0;
    // Fills up to `frames` frames; returns the number written, 0 at the end.
    virtual std::size_t read(float* out, std::size_t frames) = 0;
    // Moves to `secs` from the start; an error text when the source refuses.
    virtual Result<void> seek(double secs) = 0;
    // Total length in seconds when the container knows it.
    [[nodiscard]] virtual std::optional<double> total_duration() const = 0;
};

// One queue of decoded sound feeding the device. Thread-safe; every operation
// takes the sink's own lock only briefly.
class Sink {
public:
    virtual ~Sink() = default;  // a destroyed sink falls silent at once
    // Makes `source` the sink's only source (replacing any other).
    virtual void append(std::unique_ptr<Source> source) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    [[nodiscard]] virtual bool is_paused() const = 0;
    // True when no sound is left queued (nothing appended, or the source ended).
    [[nodiscard]] virtual bool empty() const = 0;
    // Playback position of the current source in seconds.
    [[nodiscard]] virtual double position() const = 0;
    // Seeks the current source; an error text when it cannot.
    virtual Result<void> try_seek(double secs) = 0;
    virtual void set_volume(float volume) = 0;
    virtual void stop() = 0;
};

// An open output device.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    // A new sink on this device (never null), or an error text.
    virtual Result<std::unique_ptr<Sink>> create_sink() = 0;
};

// Opens the system's default output device.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // The device (never null), or an error text.
    virtual Result<std::unique_ptr<OutputStream>> open_default() = 0;
};

// SDL2 audio in callback mode. SDL's signal handlers are never installed.
std::shared_ptr<AudioOutput> make_sdl_output();

}  // namespace larkhome::audio
