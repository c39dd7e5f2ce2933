/*
 * Builds the long-lived parts of the desktop program and hands them to the window as one bundle of
 * dependencies. Settings come first, since the sandbox needs their shared folders and the tunnel
 * their credentials; the tunnel also takes the sandbox, the catalogue and the relay launcher, and
 * playback starts last. Two thin adapters put the tunnel and audio handles behind the port
 * interfaces the window uses. The parts are held by shared pointers, so the core and the window
 * work on the same objects, while shutting down stays with the core.
 */
#include "app/desktop_core.h"

#include "larkhome/common/log.h"
#include "scanner.h"

#include <exception>

namespace larkhome::app {

namespace {

class RealTunnelPort final : public TunnelPort {
public:
    explicit RealTunnelPort(tunnel::TunnelHandle handle) : handle_(std::move(handle)) {}
    [[nodiscard]] tunnel::TunnelStats stats() const override { return handle_.get_stats(); }
    [[nodiscard]] std::uint64_t upload_count() const override { return handle_.upload_count(); }
    std::optional<std::string> take_last_upload_path() override { return handle_.take_last_upload_path(); }
    void reconnect_now() override { handle_.reconnect_now(); }
    void sync_resources(std::vector<ResourceItem> items) override {
        handle_.sync_resources(std::move(items));
    }
    void update_credentials(tunnel::Credentials c) override { handle_.update_credentials(std::move(c)); }
    [[nodiscard]] const tunnel::TunnelHandle& handle() const { return handle_; }

private:
    tunnel::TunnelHandle handle_;
};

class RealPlaybackPort final : public PlaybackPort {
public:
    explicit RealPlaybackPort(audio::AudioEngineHandle handle) : h_(std::move(handle)) {}
    [[nodiscard]] audio::AudioSnapshot snapshot() const override { return h_.snapshot(); }
    [[nodiscard]] std::uint64_t revision() const override { return h_.revision(); }
    void play_queue(std::vector<ResourceItem> items, std::size_t start) override {
        h_.play_queue(std::move(items), start);
    }
    void play_index(std::size_t index) override { h_.play_index(index); }
    void toggle_play_pause() override { h_.toggle_play_pause(); }
    void next() override { h_.next(); }
    void prev() override { h_.prev(); }
    void seek_to(double secs) override { h_.seek_to(secs); }
    void seek_relative(double secs) override { h_.seek_relative(secs); }
    void set_volume(float volume) override { h_.set_volume(volume); }
    void adjust_volume(float step) override { h_.adjust_volume(step); }
    void toggle_mute() override { h_.toggle_mute(); }
    void toggle_shuffle() override { h_.toggle_shuffle(); }
    void toggle_loop() override { h_.toggle_loop(); }

private:
    audio::AudioEngineHandle h_;
};

}  // namespace

std::shared_ptr<TunnelPort> make_tunnel_port(tunnel::TunnelHandle handle) {
    return std::make_shared<RealTunnelPort>(std::move(handle));
}

std::shared_ptr<PlaybackPort> make_playback_port(audio::AudioEngineHandle handle) {
    return std::make_shared<RealPlaybackPort>(std::move(handle));
}

// Any early return destroys the half-built core, whose destructor runs stop, so stop has to cope
// with parts that do not exist yet.
Result<std::unique_ptr<DesktopCore>> DesktopCore::start(Options options) {
    std::unique_ptr<DesktopCore> core(new DesktopCore());
    core->options_ = std::move(options);
    // Refers to the core's own copy, because options has been moved from by now.
    const platform::Folders& folders = core->options_.folders;

    core->config_ = config::load(folders);

    auto sandbox = SandboxManager::init(core->config_.shared_folders, folders);
    if (!sandbox.ok()) return Error{"无法初始化 PC 安全隔离沙箱: \"" + sandbox.error() + "\""};
    core->sandbox_ = std::move(*sandbox);

    core->shared_index_ = std::make_shared<tunnel::SharedIndex>();
    core->local_server_ = std::make_shared<LocalServerManager>(folders);

    // Works on a copy, so the stored options stay as the caller gave them.
    tunnel::TunnelOptions tunnel_options = core->options_.tunnel;
    tunnel_options.extra_ca_file = core->options_.trust.extra_ca_file;
    // A launcher supplied by the caller wins. Otherwise the tunnel uses the same manager that
    // app_deps offers the window, so both go through one launcher.
    if (!tunnel_options.local_relay.ensure_running) {
        tunnel_options.local_relay = tunnel::LocalRelay::from_manager(core->local_server_);
    }
    const AppConfig& c = core->config_;
    auto handle = tunnel::TunnelHandle::start_with(
        tunnel::Credentials{c.server_url, c.token, c.device_id, c.device_name}, core->sandbox_,
        core->shared_index_, std::move(tunnel_options));
    if (!handle.ok()) return Error{"无法启动反向代理隧道运行时: " + handle.error()};
    tunnel::TunnelHandle tunnel_handle = std::move(*handle);
    // Keeps its own copy of the handle, as the other one moves into the port, whose interface is
    // not used for shutting down. The outcome of the wait is ignored, so stopping carries on
    // either way.
    core->stop_tunnel_ = [tunnel_handle] {
        tunnel_handle.shutdown();
        (void)tunnel_handle.wait_stopped(std::chrono::seconds(3));
    };
    core->tunnel_ = make_tunnel_port(std::move(tunnel_handle));

    // The engine reports a failed start by throwing, unlike the steps above. The tunnel is already
    // running then, so it is stopped before the exception becomes an error text.
    try {
        core->audio_ = make_playback_port(audio::AudioEngineHandle::start(core->options_.audio));
    } catch (const std::exception& e) {
        core->stop();
        return Error{e.what()};
    }
    return core;
}

// The flag makes a second call return at once, including the destructor's after an explicit stop.
// The tunnel goes first because its relay hook may rest on the manager that is shut down next.
void DesktopCore::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (stop_tunnel_) stop_tunnel_();
    if (local_server_) local_server_->shutdown();
}

DesktopCore::~DesktopCore() { stop(); }

// Each call makes a new clock, settings store and account client, but shares the running parts.
// The host is passed as a plain pointer and is not kept alive by the bundle.
AppDeps DesktopCore::app_deps(AppHost& host) const {
    AppDeps deps;
    deps.host = &host;
    deps.tunnel = tunnel_;
    deps.audio = audio_;
    deps.clock = std::make_shared<SteadyClock>();
    deps.settings = std::make_shared<ConfigFileStore>(options_.folders);
    deps.account = std::make_shared<account::HttpAccountApi>(options_.account_limits, options_.trust);
    deps.sandbox = sandbox_;
    deps.shared_index = shared_index_;
    // Captures the manager itself rather than this, so the callback stays valid even in a
    // background job that outlives the core.
    deps.start_local_server = [manager = local_server_](const std::string& url) {
        return manager->ensure_started(url);
    };
    deps.folders = options_.folders;
    return deps;
}

}  // namespace larkhome::app
