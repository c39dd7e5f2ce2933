#pragma once
// One tunnel's read loop: reads the desktop's messages until the tunnel ends
// and hands each to its place (a ping is answered, a reply goes to its
// request's queue, a catalogue is filed). Runs on the tunnel's strand.
#include "larkhome/common/async_queue.h"
#include "larkhome/common/asio.h"
#include "larkhome/common/tunnel_message.h"
#include "larkhome/common/tunnel_types.h"
#include "tunnel/byte_budget.h"
#include "tunnel/sync_reader.h"

#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace larkhome::server::tunnel {

class CatalogueSync;
class ClientSession;
class MessageDeadline;
class TunnelWriter;

class TunnelReadLoop {
public:
    // A catalogue read straight into records, or the payload the general reader made.
    using Catalogue = std::variant<std::vector<SyncRecord>, json::Json>;

    // `large`: what the messages being read of all tunnels may hold at once; a message
    // past the small size waits for its room there before the rest is read.
    TunnelReadLoop(std::shared_ptr<ClientSession> session, std::shared_ptr<TunnelWriter> writer,
                   CatalogueSync& catalogue, std::shared_ptr<ByteBudget> large)
        : session_(std::move(session)),
          writer_(std::move(writer)),
          catalogue_(catalogue),
          large_(std::move(large)) {}
    ~TunnelReadLoop();
    TunnelReadLoop(const TunnelReadLoop&) = delete;
    TunnelReadLoop& operator=(const TunnelReadLoop&) = delete;

    // Reads until the socket fails or closes, or a message cannot be read;
    // returns the reason. Never throws for the desktop's input.
    asio::awaitable<std::string> Run();

private:
    // Reads one whole message into `buffer`, holding `room` in the message budget from its
    // first byte (a large one from before its bulk is read). The error, if any.
    asio::awaitable<boost::system::error_code> ReadMessage(boost::beast::flat_buffer& buffer,
                                                           BudgetShare& room);
    // Grows `room` by `more` bytes, waiting for them as long as it takes (pressing accounts
    // over their share now and then); the time it waited.
    asio::awaitable<std::chrono::steady_clock::duration> Admit(BudgetShare& room, std::size_t more);
    // `wire`: the message's size as it was read.
    asio::awaitable<void> Dispatch(TunnelMessage message, std::size_t wire, BudgetShare room);
    // Files a catalogue beside the loop (holding `room` until it is filed),
    // after this desktop's previous one.
    asio::awaitable<void> StoreInTurn(Catalogue catalogue, BudgetShare room);

    std::shared_ptr<ClientSession> session_;
    std::shared_ptr<TunnelWriter> writer_;
    CatalogueSync& catalogue_;
    UnhandledTunnelTypes unhandled_;
    std::shared_ptr<ByteBudget> large_;
    // Holds one token while a catalogue of this tunnel is being filed (made at the first one).
    std::shared_ptr<AsyncQueue<char>> storing_;
    // The deadline of the message being read (made at the first message read in pieces).
    std::shared_ptr<MessageDeadline> deadline_;
    // Whether a message of this tunnel has waited for room (logged once per tunnel).
    bool waited_ = false;
    // Where a message's first bytes are read while the loop holds no read buffer.
    std::array<char, 64> first_piece_{};
};

// The message types Dispatch acts on; it drops every other one. The tests hold this list against
// the table of types and against Dispatch.
inline constexpr std::array kRelayHandledKinds = {
    TunnelKind::Ping,        TunnelKind::SyncResources, TunnelKind::StreamData, TunnelKind::StreamEnd,
    TunnelKind::StreamError, TunnelKind::LyricResponse, TunnelKind::UploadAck,  TunnelKind::UploadError};

}  // namespace larkhome::server::tunnel
