#pragma once
// The playback engine as the window sees it: the handle, the commands it sends and the
// snapshot it draws from. The audio thread "lh-audio-engine" that owns the output device and
// the play queue is in audio_worker.h.

#include "audio/cover.h"
#include "audio/shared_list.h"
#include "larkhome/common/resource_item.h"
#include "media.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace larkhome::audio {

class AudioOutput;      // audio/output.h
struct SharedSnapshot;  // audio/audio_worker.h

// One request to the audio thread.
struct AudioCommand {
    struct PlayQueue {
        std::vector<ResourceItem> items;
        std::size_t start = 0;
    };
    struct PlayIndex {
        std::size_t index = 0;
    };
    struct TogglePlayPause {};
    struct Next {};
    struct Prev {};
    struct SeekTo {
        double secs = 0;
    };
    struct SeekRelative {
        double secs = 0;
    };
    struct SetVolume {
        float volume = 0;
    };
    struct AdjustVolume {
        float step = 0;
    };
    struct ToggleMute {};
    struct ToggleShuffle {};
    struct ToggleLoop {};

    using Variant = std::variant<PlayQueue, PlayIndex, TogglePlayPause, Next, Prev, SeekTo, SeekRelative,
                                 SetVolume, AdjustVolume, ToggleMute, ToggleShuffle, ToggleLoop>;
    Variant value;
};

inline constexpr float kDefaultVolume = 0.85f;

// The playback state the window draws. Only the audio thread writes it.
struct AudioSnapshot {
    std::optional<std::size_t> current_index;
    SharedList<ResourceItem> queue;  // shared: a snapshot copy never copies the items
    SharedList<LyricLine> lyrics;
    std::optional<std::string> status_message;
    double position_secs = 0;
    double duration_secs = 0;
    CoverRef cover;  // shared, never copied
    std::uint64_t revision = 0;
    float volume = kDefaultVolume;
    bool is_playing = false;
    bool is_loading = false;
    bool muted = false;
    bool shuffle = false;
    bool repeat_one = false;
};

// Where the converter fallback runs and keeps its results.
struct ConverterSettings {
    // The converter program; empty picks the system's (see platform/audio_converter.h).
    std::filesystem::path program;
    std::chrono::milliseconds timeout{std::chrono::minutes(2)};
    // Folder of converted files; empty means the per-user folder in the temp folder.
    std::filesystem::path cache_dir;
};

// What the audio thread is built from. The defaults are the program's; tests
// shorten the wait and point the cache and converter elsewhere.
struct AudioEngineOptions {
    std::shared_ptr<AudioOutput> output;  // null: SDL2 output (see audio/output.h)
    std::chrono::milliseconds command_wait{120};
    ConverterSettings converter;
    // Seed of the shuffle picks; null: nanoseconds since the Unix epoch.
    std::function<std::uint64_t()> seed;
};

// The window's handle on the engine. Sending never blocks and never fails;
// after the audio thread is gone a command is dropped in silence. When the
// last copy of the handle goes, the audio thread ends by itself.
class AudioEngineHandle {
public:
    // Starts the audio thread. Throws std::runtime_error("failed to spawn
    // audio worker thread") when the thread cannot be started.
    static AudioEngineHandle start();
    static AudioEngineHandle start(AudioEngineOptions options);

    void play_queue(std::vector<ResourceItem> items, std::size_t start_index) const;
    void play_index(std::size_t index) const;
    void toggle_play_pause() const;
    void next() const;
    void prev() const;
    void seek_to(double secs) const;
    void seek_relative(double secs) const;
    void set_volume(float volume) const;
    void adjust_volume(float step) const;
    void toggle_mute() const;
    void toggle_shuffle() const;
    void toggle_loop() const;

    [[nodiscard]] AudioSnapshot snapshot() const;
    [[nodiscard]] std::uint64_t revision() const;

private:
    struct Sender;
    AudioEngineHandle(std::shared_ptr<Sender> tx, std::shared_ptr<SharedSnapshot> state)
        : cmd_tx_(std::move(tx)), state_(std::move(state)) {}
    void send(AudioCommand::Variant v) const;

    std::shared_ptr<Sender> cmd_tx_;
    std::shared_ptr<SharedSnapshot> state_;
};

}  // namespace larkhome::audio
