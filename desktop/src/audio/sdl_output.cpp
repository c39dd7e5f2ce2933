// SDL2 output in callback mode. The device callback mixes every live sink of
// the device; each sink decodes on demand from its source under its own lock.
// Lock order: device lock, then sink lock. Nothing here takes any lock of the
// engine, so the engine may call into a sink while holding its own.

#include "audio/output.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace larkhome::audio {
namespace {

// SDL's subsystem set-up and device opening are not safe to run from two
// threads at once, so they go through one lock. The audio subsystem, once
// up, stays up for the life of the process.
std::mutex& sdl_mutex() {
    static std::mutex mu;
    return mu;
}

Result<void> sdl_audio_up_locked() {
    static bool up = false;
    if (up) return {};
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return Error{SDL_GetError()};
    up = true;
    return {};
}

struct SinkState {
    mutable std::mutex mu;
    std::unique_ptr<Source> source;
    OutputFormat format;
    bool paused = false;
    float volume = 1.0f;
    double base_secs = 0;  // position at the last seek
    std::uint64_t frames_since_base = 0;
};

struct Device {
    SDL_AudioDeviceID id = 0;
    OutputFormat format;
    std::mutex mu;
    std::vector<std::shared_ptr<SinkState>> sinks;
    std::vector<float> scratch;  // one callback's worth of one sink's samples
};

void mix_callback(void* userdata, Uint8* stream, int len) {
    auto* dev = static_cast<Device*>(userdata);
    auto* out = reinterpret_cast<float*>(stream);
    const std::size_t channels = static_cast<std::size_t>(dev->format.channels);
    const std::size_t samples = static_cast<std::size_t>(len) / sizeof(float);
    const std::size_t frames = samples / channels;
    std::memset(stream, 0, static_cast<std::size_t>(len));

    std::lock_guard dev_lock(dev->mu);
    if (dev->scratch.size() < samples) dev->scratch.resize(samples);
    float* tmp = dev->scratch.data();
    for (auto& sink : dev->sinks) {
        std::lock_guard lock(sink->mu);
        if (sink->paused || !sink->source) continue;
        std::size_t got = 0;
        try {
            while (got < frames) {
                std::size_t n = sink->source->read(tmp + got * channels, frames - got);
                if (n == 0) break;
                got += n;
            }
        } catch (...) {
            got = 0;  // a failing source ends like a finished one
            sink->source.reset();
            continue;
        }
        const float v = sink->volume;
        for (std::size_t i = 0; i < got * channels; ++i) out[i] += tmp[i] * v;
        sink->frames_since_base += got;
        if (got < frames) sink->source.reset();  // the track has ended
    }
}

class SdlSink final : public Sink {
public:
    SdlSink(std::shared_ptr<Device> dev, std::shared_ptr<SinkState> st)
        : dev_(std::move(dev)), st_(std::move(st)) {}
    ~SdlSink() override { detach(); }

    void append(std::unique_ptr<Source> source) override {
        if (source) source->set_output_format(st_->format);
        std::lock_guard lock(st_->mu);
        st_->source = std::move(source);
        st_->base_secs = 0;
        st_->frames_since_base = 0;
    }
    void play() override {
        std::lock_guard lock(st_->mu);
        st_->paused = false;
    }
    void pause() override {
        std::lock_guard lock(st_->mu);
        st_->paused = true;
    }
    [[nodiscard]] bool is_paused() const override {
        std::lock_guard lock(st_->mu);
        return st_->paused;
    }
    [[nodiscard]] bool empty() const override {
        std::lock_guard lock(st_->mu);
        return !st_->source;
    }
    [[nodiscard]] double position() const override {
        std::lock_guard lock(st_->mu);
        return st_->base_secs + static_cast<double>(st_->frames_since_base) / st_->format.sample_rate;
    }
    Result<void> try_seek(double secs) override {
        std::lock_guard lock(st_->mu);
        if (!st_->source) return Error{"no source"};
        if (auto done = st_->source->seek(secs); !done) return done;
        st_->base_secs = secs;
        st_->frames_since_base = 0;
        return {};
    }
    void set_volume(float volume) override {
        std::lock_guard lock(st_->mu);
        st_->volume = volume;
    }
    void stop() override {
        {
            std::lock_guard lock(st_->mu);
            st_->source.reset();
        }
        detach();
    }

private:
    void detach() {
        std::lock_guard lock(dev_->mu);
        auto& v = dev_->sinks;
        v.erase(std::remove(v.begin(), v.end(), st_), v.end());
    }
    std::shared_ptr<Device> dev_;
    std::shared_ptr<SinkState> st_;
};

class SdlStream final : public OutputStream {
public:
    explicit SdlStream(std::shared_ptr<Device> dev) : dev_(std::move(dev)) {}
    ~SdlStream() override {
        std::lock_guard lock(sdl_mutex());
        SDL_CloseAudioDevice(dev_->id);  // waits for a running callback
    }
    Result<std::unique_ptr<Sink>> create_sink() override {
        auto st = std::make_shared<SinkState>();
        st->format = dev_->format;
        {
            std::lock_guard lock(dev_->mu);
            dev_->sinks.push_back(st);
        }
        return std::unique_ptr<Sink>(std::make_unique<SdlSink>(dev_, std::move(st)));
    }

private:
    std::shared_ptr<Device> dev_;
};

class SdlOutput final : public AudioOutput {
public:
    Result<std::unique_ptr<OutputStream>> open_default() override {
        std::lock_guard lock(sdl_mutex());
        if (auto up = sdl_audio_up_locked(); !up) return Error{up.error()};
        auto dev = std::make_shared<Device>();
        SDL_AudioSpec want{};
        want.freq = 44100;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = 1024;
        want.callback = mix_callback;
        want.userdata = dev.get();
        SDL_AudioSpec have{};
        SDL_AudioDeviceID id = SDL_OpenAudioDevice(
            nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
        if (id == 0) return Error{SDL_GetError()};
        dev->id = id;
        dev->format.sample_rate = have.freq;
        dev->format.channels = std::max<int>(1, have.channels);
        dev->scratch.resize(static_cast<std::size_t>(have.samples) * dev->format.channels);
        SDL_PauseAudioDevice(id, 0);
        return std::unique_ptr<OutputStream>(std::make_unique<SdlStream>(std::move(dev)));
    }
};

}  // namespace

std::shared_ptr<AudioOutput> make_sdl_output() { return std::make_shared<SdlOutput>(); }

}  // namespace larkhome::audio
