#pragma once
// The playback engine: the window's handle, the commands it sends, the
// snapshot it draws from, and the audio thread "lh-audio-engine" that owns
// the output device and the play queue.

#include "audio/cover.h"
#include "audio/output.h"
#include "larkhome/common/resource_item.h"
#include "media.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace larkhome::audio {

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

    using Variant = std::variant<PlayQueue, PlayIndex, TogglePlayPause, Next, Prev, SeekTo,
                                 SeekRelative, SetVolume, AdjustVolume, ToggleMute, ToggleShuffle,
                                 ToggleLoop>;
    Variant value;
};

inline constexpr float kDefaultVolume = 0.85f;

// The playback state the window draws. Only the audio thread writes it.
struct AudioSnapshot {
    std::optional<std::size_t> current_index;
    std::vector<ResourceItem> queue;
    std::vector<LyricLine> lyrics;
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

// The snapshot behind its lock, shared by the handle and the audio thread.
struct SharedSnapshot {
    std::mutex mu;
    AudioSnapshot value;
};
using SharedState = std::shared_ptr<SharedSnapshot>;

// Unbounded first-in-first-out command queue with one receiver. It reports
// when every sender is gone; sends after the receiver is gone are dropped.
class CommandQueue {
public:
    enum class Recv { Command, Timeout, Disconnected };

    void send(AudioCommand cmd);
    // Waits up to `timeout` for a command. Waiting commands are delivered
    // before a disconnect is reported.
    Recv recv_timeout(AudioCommand* out, std::chrono::milliseconds timeout);
    // A command that is already waiting, without waiting.
    bool try_recv(AudioCommand* out);
    void close_senders();
    void close_receiver();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<AudioCommand> items_;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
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
    std::shared_ptr<AudioOutput> output;  // null: SDL2 output
    std::chrono::milliseconds command_wait{120};
    ConverterSettings converter;
    // Seed of the shuffle picks; null: nanoseconds since the Unix epoch.
    std::function<std::uint64_t()> seed;
};

// The audio thread's own values, never shared.
struct AudioWorker {
    AudioEngineOptions options;
    SharedState state;
    std::unique_ptr<OutputStream> output_stream;
    std::unique_ptr<Sink> sink;
    bool track_active = false;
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

    AudioSnapshot snapshot() const;
    std::uint64_t revision() const;

private:
    struct Sender;
    AudioEngineHandle(std::shared_ptr<Sender> tx, SharedState state)
        : cmd_tx_(std::move(tx)), state_(std::move(state)) {}
    void send(AudioCommand::Variant v) const;

    std::shared_ptr<Sender> cmd_tx_;
    SharedState state_;
};

// Index rules. n is the queue length (> 0), c the current position.
std::size_t current_position(const AudioSnapshot& s);
std::size_t next_index(std::size_t n, std::size_t c, bool shuffle, std::uint64_t seed);
std::size_t prev_index(std::size_t n, std::size_t c, bool shuffle, std::uint64_t seed);
std::size_t auto_advance_index(std::size_t n, std::size_t c, bool repeat_one, bool shuffle,
                               std::uint64_t seed);
// Nanoseconds since the Unix epoch (wrapping); 1 for a clock before the epoch.
std::uint64_t clock_seed();

// The audio thread's parts.
void audio_worker_loop(std::shared_ptr<CommandQueue> rx, AudioWorker& worker);
void process_command(AudioCommand cmd, AudioWorker& worker);
void perform_seek(AudioWorker& worker, double secs);
void progress_step(AudioWorker& worker);
// Loads and starts the track at current_index (track_loader.cpp).
void load_and_play_current(AudioWorker& worker);

}  // namespace larkhome::audio
