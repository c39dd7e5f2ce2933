#pragma once
// The desktop program's composition root below the window: it owns the settings, the sandbox,
// the shared catalogue, the local relay launcher, the tunnel and the playback engine, starts
// them in order and stops them in reverse. The window builds LarkhomeApp from app_deps().
#include "app/larkhome_app.h"
#include "config.h"
#include "local_server.h"
#include "larkhome/common/result.h"
#include "platform/system.h"

#include <memory>

namespace larkhome::app {

class DesktopCore {
public:
    struct Options {
        platform::Folders folders = platform::Folders::system();
        tunnel::TunnelOptions tunnel;  // local_relay filled in by start() when empty
        audio::AudioEngineOptions audio;
        account::ClientLimits account_limits;
        // What the tunnel and the account calls both trust; it replaces tunnel.extra_ca_file.
        platform::TlsTrust trust = platform::TlsTrust::from_environment();
    };

    // Loads the settings, builds the sandbox (failure aborts), the empty catalogue and the local
    // relay launcher, starts the tunnel (failure aborts) and the playback engine. Blocking;
    // call once at start-up. Error: a ready-to-show text.
    static Result<std::unique_ptr<DesktopCore>> start(Options options);

    // Tells the tunnel to shut down, then stops the local relay child if this program started
    // it (SIGTERM, up to 5 s, then SIGKILL). Idempotent; also run by the destructor.
    void stop();
    ~DesktopCore();

    DesktopCore(const DesktopCore&) = delete;
    DesktopCore& operator=(const DesktopCore&) = delete;

    [[nodiscard]] const AppConfig& config() const { return config_; }
    // The dependencies of the window object, with the real tunnel, engine, clock, settings
    // file, account client, launcher and scanner. `host` must outlive the window object.
    AppDeps app_deps(AppHost& host) const;

    [[nodiscard]] const std::shared_ptr<SandboxManager>& sandbox() const { return sandbox_; }
    [[nodiscard]] const std::shared_ptr<tunnel::SharedIndex>& shared_index() const { return shared_index_; }
    [[nodiscard]] const std::shared_ptr<LocalServerManager>& local_server() const { return local_server_; }
    [[nodiscard]] const std::shared_ptr<TunnelPort>& tunnel() const { return tunnel_; }
    [[nodiscard]] const std::shared_ptr<PlaybackPort>& audio() const { return audio_; }

private:
    DesktopCore() = default;

    Options options_;
    AppConfig config_;
    std::shared_ptr<SandboxManager> sandbox_;
    std::shared_ptr<tunnel::SharedIndex> shared_index_;
    std::shared_ptr<LocalServerManager> local_server_;
    std::shared_ptr<TunnelPort> tunnel_;
    std::shared_ptr<PlaybackPort> audio_;
    std::function<void()> stop_tunnel_;
    bool stopped_ = false;
};

// The ports over the real handles.
std::shared_ptr<TunnelPort> make_tunnel_port(tunnel::TunnelHandle handle);
std::shared_ptr<PlaybackPort> make_playback_port(audio::AudioEngineHandle handle);

}  // namespace larkhome::app
