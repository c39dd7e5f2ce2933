#pragma once
// The small interfaces through which LarkhomeApp reaches everything outside itself: the toolkit
// (host), the tunnel, the playback engine, the clock and the settings store. The program plugs
// in the real ones (ui/ and desktop_core); tests plug in fakes.
#include "config.h"
#include "larkhome/common/result.h"
#include "tunnel/tunnel.h"
#include "audio/audio_engine.h"
#include "larkhome/common/resource_item.h"
#include "platform/desktop_open.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace larkhome::app {

// The toolkit side of the window. Every method is called on the UI thread and returns at once.
class AppHost {
public:
    virtual ~AppHost() = default;

    // Ask for one more frame; requests made before it is drawn are one.
    virtual void request_redraw() = 0;

    // Runs `work` on a background thread; the callable it returns is then run on the UI thread.
    // The work must not touch UI state; the returned step checks itself whether its target is
    // still alive. Jobs are detached: nothing waits for them.
    using ApplyStep = std::function<void()>;
    virtual void run_background(std::function<ApplyStep()> work) = 0;

    // Calls `tick` on the UI thread every `period` until it returns false.
    virtual void start_timer(std::chrono::milliseconds period, std::function<bool()> tick) = 0;

    // Opens the folder picker (one folder, confirm button labelled `prompt`) and returns; `done`
    // runs on the UI thread with the chosen path, or nothing when cancelled or failed.
    virtual void pick_folder(const std::string& prompt,
                             std::function<void(std::optional<std::filesystem::path>)> done) = 0;

    // Whether one of the window's text fields holds the keyboard focus.
    [[nodiscard]] virtual bool text_input_focused() const = 0;

    // Scrolls the resource list so that row 0 is at the top.
    virtual void scroll_list_to_top() = 0;

    // Shows the file selected in the file manager / opens it with the default application.
    // Paths are bytes (any name works); no shell. Error: a ready-to-show text; an open tells
    // "no program to open files" apart from a program that failed to start.
    // When the opener runs but then exits with an error, `on_failed` gets its message on the UI
    // thread (at most once, and only while the host lives).
    virtual Result<void> reveal_in_file_manager(const std::filesystem::path& path) = 0;
    virtual platform::OpenOutcome open_with_default_app(const std::filesystem::path& path,
                                                        std::function<void(std::string)> on_failed) = 0;
};

// The tunnel as the window uses it. Commands enqueue and never block; reads take copies.
class TunnelPort {
public:
    virtual ~TunnelPort() = default;
    [[nodiscard]] virtual tunnel::TunnelStats stats() const = 0;
    [[nodiscard]] virtual std::uint64_t upload_count() const = 0;
    virtual std::optional<std::string> take_last_upload_path() = 0;
    virtual void reconnect_now() = 0;
    virtual void sync_resources(std::vector<ResourceItem> items) = 0;
    virtual void update_credentials(tunnel::Credentials credentials) = 0;
};

// The playback engine as the window uses it. Commands enqueue and never block.
class PlaybackPort {
public:
    virtual ~PlaybackPort() = default;
    [[nodiscard]] virtual audio::AudioSnapshot snapshot() const = 0;
    [[nodiscard]] virtual std::uint64_t revision() const = 0;
    virtual void play_queue(std::vector<ResourceItem> items, std::size_t start_index) = 0;
    virtual void play_index(std::size_t index) = 0;
    virtual void toggle_play_pause() = 0;
    virtual void next() = 0;
    virtual void prev() = 0;
    virtual void seek_to(double secs) = 0;
    virtual void seek_relative(double secs) = 0;
    virtual void set_volume(float volume) = 0;
    virtual void adjust_volume(float step) = 0;
    virtual void toggle_mute() = 0;
    virtual void toggle_shuffle() = 0;
    virtual void toggle_loop() = 0;
};

// Monotonic time.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    [[nodiscard]] virtual TimePoint now() const = 0;
};

// Writes the whole settings record; a failure is the caller's to ignore.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual Result<void> save(const AppConfig& config) = 0;
};

// The real clock and the settings file.
class SteadyClock final : public Clock {
public:
    [[nodiscard]] TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

class ConfigFileStore final : public SettingsStore {
public:
    explicit ConfigFileStore(platform::Folders folders = platform::Folders::system())
        : folders_(std::move(folders)) {}
    Result<void> save(const AppConfig& config) override { return config::save(config, folders_); }

private:
    platform::Folders folders_;
};

}  // namespace larkhome::app
