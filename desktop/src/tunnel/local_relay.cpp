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
        relay.ensure_running = [manager](const std::string& url) {
            return manager->ensure_running(url);
        };
    } else {
        relay.ensure_running = [](const std::string&) -> Result<bool> { return false; };
    }
    return relay;
}

}  // namespace larkhome::tunnel
