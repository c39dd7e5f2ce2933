#pragma once
// One tunnel session as the supervisor sees it: what it is given, how it ends, and the
// catalogue message it sends. The session itself is TunnelSession (tunnel_session.h).
#include "larkhome/common/asio.h"
#include "tunnel/tunnel_state.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkhome::tunnel {

struct SessionExit {
    enum class Kind { Shutdown, Reconnect, AuthFailed, UpdateCredentials, Disconnected };
    Kind kind = Kind::Shutdown;
    std::string reason;       // AuthFailed, Disconnected
    Credentials credentials;  // UpdateCredentials
};

// The shared objects a session works with.
struct SessionEnv {
    std::shared_ptr<SandboxManager> sandbox;
    std::shared_ptr<SharedIndex> shared_index;
    std::shared_ptr<SharedStats> stats;
    std::shared_ptr<LastUploadSlot> last_upload;
    std::shared_ptr<UploadCounter> upload_counter;
    std::shared_ptr<TunnelInbox> inbox;
    std::shared_ptr<TunnelRuntime> runtime;
    TunnelTimings timings;
    std::string extra_ca_file;
};

// Runs one session from the handshake to its end; awaited on the runner thread.
asio::awaitable<SessionExit> connect_and_serve(const Credentials& credentials, SessionEnv& env);

// The "sync_resources" message text for a catalogue list, or nothing when the list cannot be
// written or the message would exceed the tunnel's 64 MiB limit (logged).
std::optional<std::string> catalogue_message(const std::string& device_id,
                                             const std::vector<ResourceItem>& items);

// The supervisor: keeps the tunnel connected until Shutdown or every handle is gone.
asio::awaitable<void> run_tunnel_supervisor(Credentials credentials, SessionEnv env, LocalRelay local_relay);

}  // namespace larkhome::tunnel
