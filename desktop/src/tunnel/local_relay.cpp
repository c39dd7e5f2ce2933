/*
 * Connects the tunnel to the local server by wrapping its checks and its start routine in
 * callbacks. The tunnel's start call puts these into the options and passes everything on to
 * start_with, which therefore needs no knowledge of the server manager.
 */
#include "local_server.h"
#include "tunnel/tunnel.h"

namespace larkhome::tunnel {

LocalRelay LocalRelay::from_manager(std::shared_ptr<LocalServerManager> manager) {
    LocalRelay relay;
    relay.is_local = [](const std::string& url) { return local_server::is_local_server_url(url); };
    relay.is_reachable = [](const std::string& host, std::uint16_t port) {
        return local_server::is_port_reachable(host, port);
    };
    if (manager) {
        // The callback holds a shared pointer, so the manager lives at least as long as the relay.
        relay.ensure_running = [manager](const std::string& url) { return manager->ensure_running(url); };
    } else {
        // Without a manager the callback is still set and reports false as an ordinary result, not
        // an error, so callers needn't test for an empty function.
        relay.ensure_running = [](const std::string&) -> Result<bool> { return false; };
    }
    return relay;
}

Result<TunnelHandle> TunnelHandle::start(std::string server_url, std::string token, std::string device_id,
                                         std::string device_name, std::shared_ptr<SandboxManager> sandbox,
                                         std::shared_ptr<SharedIndex> shared_index,
                                         std::shared_ptr<LocalServerManager> local_server) {
    TunnelOptions options;
    options.local_relay = LocalRelay::from_manager(std::move(local_server));
    return start_with(
        Credentials{std::move(server_url), std::move(token), std::move(device_id), std::move(device_name)},
        std::move(sandbox), std::move(shared_index), std::move(options));
}

}  // namespace larkhome::tunnel
