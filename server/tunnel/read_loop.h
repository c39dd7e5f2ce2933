#pragma once
// One tunnel's read loop: reads the desktop's messages until the tunnel ends
// and hands each to its place (a ping is answered, a reply goes to its
// request's queue, a catalogue is filed). Runs on the tunnel's strand.
#include "larkhome/common/asio.h"
#include "larkhome/common/tunnel_message.h"
#include "larkhome/common/tunnel_types.h"

#include <array>
#include <memory>
#include <string>

namespace larkhome::server::tunnel {

class CatalogueSync;
class ClientSession;
class TunnelWriter;

class TunnelReadLoop {
public:
    TunnelReadLoop(std::shared_ptr<ClientSession> session, std::shared_ptr<TunnelWriter> writer,
                   CatalogueSync& catalogue)
        : session_(std::move(session)), writer_(std::move(writer)), catalogue_(catalogue) {}

    // Reads until the socket fails or closes, or a message cannot be read;
    // returns the reason. Never throws for the desktop's input.
    asio::awaitable<std::string> Run();

private:
    asio::awaitable<void> Dispatch(TunnelMessage message);

    std::shared_ptr<ClientSession> session_;
    std::shared_ptr<TunnelWriter> writer_;
    CatalogueSync& catalogue_;
    UnhandledTunnelTypes unhandled_;
};

// The message types Dispatch acts on; it drops every other one. The tests hold this list against
// the table of types and against Dispatch.
inline constexpr std::array kRelayHandledKinds = {
    TunnelKind::Ping,        TunnelKind::SyncResources, TunnelKind::StreamData, TunnelKind::StreamEnd,
    TunnelKind::StreamError, TunnelKind::LyricResponse, TunnelKind::UploadAck,  TunnelKind::UploadError};

}  // namespace larkhome::server::tunnel
