#pragma once
// Registry of the live desktop tunnels (placeholder: holds none yet).
#include <cstdint>

namespace larkhome::server::tunnel {

class Broker {
public:
    // Ends every tunnel of an account.
    void DisconnectUser(std::uint64_t user_id);
};

// The process-wide registry, created empty at process start.
Broker& GlobalBroker();

}  // namespace larkhome::server::tunnel
