#include "tunnel/read_loop.h"

#include "tunnel/catalogue_sync.h"
#include "tunnel/client_session.h"
#include "tunnel/sync_reader.h"
#include "tunnel/tunnel_writer.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace larkhome::server::tunnel {
namespace {

// A buffer that held a large message (a catalogue) is given back, so idle
// tunnels stay small.
constexpr std::size_t kKeptBufferBytes = 1024 * 1024;

void Release(boost::beast::flat_buffer& buffer) {
    buffer.consume(buffer.size());
    buffer.shrink_to_fit();
}

}  // namespace

asio::awaitable<std::string> TunnelReadLoop::Run() {
    boost::beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        boost::system::error_code ec;
        co_await writer_->ws().async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec.message();
        const auto data = buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (LooksLikeSyncMessage(text)) {
            // A catalogue is read straight into records, never into a tree first.
            if (auto records = ReadSyncMessage(text)) {
                Release(buffer);
                co_await catalogue_.Store(session_->user_id(), session_->device_id(), std::move(*records));
                continue;
            }
        }
        auto read = read_tunnel_message(text);
        if (!read) co_return read.error;
        if (buffer.capacity() > kKeptBufferBytes) Release(buffer);
        co_await Dispatch(std::move(*read.message));
    }
}

// Every kind needs its case below: a type added to the table fails to build until the relay
// decides what to do with it.
#pragma GCC diagnostic error "-Wswitch"

asio::awaitable<void> TunnelReadLoop::Dispatch(TunnelMessage message) {
    const auto kind = find_tunnel_kind(message.type);
    if (!kind) {
        unhandled_.note(*spdlog::default_logger(), message.type);
        co_return;
    }
    switch (*kind) {
        case TunnelKind::Ping: {
            TunnelMessage pong = TunnelMessage::simple(std::string(tunnel_type::kPong));
            (void)co_await session_->Send(std::move(pong));
            break;
        }
        case TunnelKind::StreamData:
        case TunnelKind::StreamEnd:
        case TunnelKind::StreamError:
        case TunnelKind::LyricResponse:
        case TunnelKind::UploadAck:
        case TunnelKind::UploadError: co_await session_->Route(std::move(message)); break;
        case TunnelKind::SyncResources: {
            // (No conditional operator inside a co_await expression: g++ 12
            // destroys its temporary twice.)
            json::Json payload;
            if (message.payload) payload = std::move(*message.payload);
            message.payload.reset();
            co_await catalogue_.StoreTree(session_->user_id(), session_->device_id(), std::move(payload));
            break;
        }
        // The relay's own messages: a desktop has no reason to send them, so they go as unknown ones do.
        case TunnelKind::Pong:
        case TunnelKind::StreamRequest:
        case TunnelKind::StreamAbort:
        case TunnelKind::LyricRequest:
        case TunnelKind::UploadStart:
        case TunnelKind::UploadChunk:
        case TunnelKind::UploadEnd: unhandled_.note(*spdlog::default_logger(), message.type); break;
    }
}

}  // namespace larkhome::server::tunnel
