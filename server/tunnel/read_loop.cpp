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

bool IsReply(const std::string& type) {
    return type == tunnel_type::kStreamData || type == tunnel_type::kStreamEnd ||
           type == tunnel_type::kStreamError || type == tunnel_type::kLyricResponse ||
           type == tunnel_type::kUploadAck || type == tunnel_type::kUploadError;
}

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

asio::awaitable<void> TunnelReadLoop::Dispatch(TunnelMessage message) {
    if (message.type == tunnel_type::kPing) {
        TunnelMessage pong = TunnelMessage::simple(std::string(tunnel_type::kPong));
        (void)co_await session_->Send(std::move(pong));
    } else if (IsReply(message.type)) {
        co_await session_->Route(std::move(message));
    } else if (message.type == tunnel_type::kSyncResources) {
        // (No conditional operator inside a co_await expression: g++ 12
        // destroys its temporary twice.)
        json::Json payload;
        if (message.payload) payload = std::move(*message.payload);
        message.payload.reset();
        co_await catalogue_.StoreTree(session_->user_id(), session_->device_id(), std::move(payload));
    }
}

}  // namespace larkhome::server::tunnel
