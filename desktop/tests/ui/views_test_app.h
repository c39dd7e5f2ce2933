#pragma once
// A real LarkhomeApp for the library view tests, with fakes at its edges: a host that records
// redraws and the reveal/open calls (no real opener is ever started), a playback port whose
// command queue the test drains, a tunnel that reports nothing, a fixed clock and no settings
// file. The library is whatever the test puts into `all_resources`.
#include "app/frame.h"
#include "app/larkhome_app.h"
#include "sandbox.h"
#include "ui/icons.h"
#include "ui/view.h"

#include <QTemporaryDir>

#include <deque>
#include <filesystem>
#include <variant>

namespace larkhome::ui::testing {

class RecordingHost final : public app::AppHost {
public:
    int redraws = 0;
    int list_to_top = 0;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::filesystem::path> opened;

    void request_redraw() override { ++redraws; }
    void run_background(std::function<ApplyStep()>) override {}  // the scan never ends here
    void start_timer(std::chrono::milliseconds, std::function<bool()>) override {}
    void pick_folder(const std::string&,
                     std::function<void(std::optional<std::filesystem::path>)>) override {}
    bool text_input_focused() const override { return false; }
    void scroll_list_to_top() override { ++list_to_top; }
    Result<void> reveal_in_file_manager(const std::filesystem::path& p) override {
        revealed.push_back(p);
        return {};
    }
    Result<void> open_with_default_app(const std::filesystem::path& p) override {
        opened.push_back(p);
        return {};
    }
};

// The engine commands the views send, in order.
class RecordingPlayback final : public app::PlaybackPort {
public:
    struct PlayQueue {
        std::vector<ResourceItem> items;
        std::size_t start;
    };
    using Command = std::variant<PlayQueue, std::string>;  // a play queue, or another command's name
    std::deque<Command> queue;
    audio::AudioSnapshot state;

    // The oldest command not yet taken.
    std::optional<Command> take() {
        if (queue.empty()) return std::nullopt;
        Command c = std::move(queue.front());
        queue.pop_front();
        return c;
    }

    audio::AudioSnapshot snapshot() const override { return state; }
    std::uint64_t revision() const override { return state.revision; }
    void play_queue(std::vector<ResourceItem> items, std::size_t start) override {
        queue.push_back(PlayQueue{std::move(items), start});
    }
    void play_index(std::size_t) override { queue.push_back("play_index"); }
    void toggle_play_pause() override { queue.push_back("toggle_play_pause"); }
    void next() override { queue.push_back("next"); }
    void prev() override { queue.push_back("prev"); }
    void seek_to(double) override { queue.push_back("seek_to"); }
    void seek_relative(double) override { queue.push_back("seek_relative"); }
    void set_volume(float) override { queue.push_back("set_volume"); }
    void adjust_volume(float) override { queue.push_back("adjust_volume"); }
    void toggle_mute() override { queue.push_back("toggle_mute"); }
    void toggle_shuffle() override { queue.push_back("toggle_shuffle"); }
    void toggle_loop() override { queue.push_back("toggle_loop"); }
};

class SilentTunnel final : public app::TunnelPort {
public:
    tunnel::TunnelStats stats() const override { return {}; }
    std::uint64_t upload_count() const override { return 0; }
    std::optional<std::string> take_last_upload_path() override { return std::nullopt; }
    void reconnect_now() override {}
    void sync_resources(std::vector<ResourceItem>) override {}
    void update_credentials(tunnel::Credentials) override {}
};

class FixedClock final : public app::Clock {
public:
    TimePoint now() const override { return TimePoint{} + std::chrono::hours(1); }
};

class NoSettingsFile final : public app::SettingsStore {
public:
    Result<void> save(const AppConfig&) override { return {}; }
};

// The app and its fakes, in a throw-away home whose files the reveal and open actions find.
struct ViewsTestApp {
    QTemporaryDir home;
    RecordingHost host;
    std::shared_ptr<RecordingPlayback> playback = std::make_shared<RecordingPlayback>();
    std::shared_ptr<app::LarkhomeApp> app;

    explicit ViewsTestApp(const char* language = "en") {
        install_icon_source();
        platform::Folders folders;
        folders.home = home.path().toStdString();
        folders.temp = home.path().toStdString();
        AppConfig config;
        config.language = language;
        auto sandbox = SandboxManager::init_with_root(folders.home.value() / "Larkhome", {}, folders);
        app::AppDeps deps;
        deps.host = &host;
        deps.tunnel = std::make_shared<SilentTunnel>();
        deps.audio = playback;
        deps.clock = std::make_shared<FixedClock>();
        deps.settings = std::make_shared<NoSettingsFile>();
        deps.sandbox = sandbox.ok() ? sandbox.value() : nullptr;
        deps.scan = [](auto&&...) { return std::vector<ResourceItem>{}; };
        deps.folders = folders;
        app = app::LarkhomeApp::create(config, std::move(deps));
    }

    // Replaces the library with `items` and rebuilds the view lists for the current section.
    void set_library(std::vector<ResourceItem> items) {
        app->all_resources = std::move(items);
        app->list_dirty = true;
        app->rebuild_lists_if_dirty();
    }
    void show(app::NavTab tab, std::optional<std::string> collection = std::nullopt) {
        app->nav_tab = tab;
        app->selected_collection = std::move(collection);
        app->list_dirty = true;
        app->rebuild_lists_if_dirty();
    }
    // One render pass: the frame the views are synced with.
    app::Frame frame() { return app::prepare_frame(*app); }

    // A file under the home that exists, so the open and reveal actions go ahead.
    std::string touch(const std::string& name) const {
        const std::string path = (std::filesystem::path(home.path().toStdString()) / name).string();
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (f) std::fclose(f);
        return path;
    }
};

// A resource with a well-formed id ("res_" and 32 hex digits built from `n`).
inline ResourceItem resource(int n, std::string name, std::string folder, std::string type,
                             std::string path = {}) {
    char id[40];
    std::snprintf(id, sizeof id, "res_%032x", n);
    ResourceItem r;
    r.id = id;
    r.name = std::move(name);
    r.folder = std::move(folder);
    r.type = std::move(type);
    r.path = path.empty() ? "/nonexistent/" + r.name : std::move(path);
    r.size = 1024u * 1024u * static_cast<unsigned>(n + 1);
    return r;
}

}  // namespace larkhome::ui::testing
