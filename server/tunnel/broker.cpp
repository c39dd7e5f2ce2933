#include "tunnel/broker.h"

namespace larkhome::server::tunnel {

void Broker::DisconnectUser(std::uint64_t) {}

Broker& GlobalBroker() {
    static Broker* broker = new Broker();
    return *broker;
}

}  // namespace larkhome::server::tunnel
