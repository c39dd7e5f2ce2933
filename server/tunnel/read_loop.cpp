#include "tunnel/read_loop.h"

#include "tunnel/catalogue_sync.h"
#include "tunnel/client_session.h"
#include "tunnel/tunnel_writer.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <variant>

namespace larkhome::server::tunnel {
namespace {

using boost::system::error_code;

// A buffer that held a large message (a catalogue) is given back, so idle
// tunnels stay small.
constexpr std::size_t kKeptBufferBytes = 1024 * 1024;
// A message larger than this waits for room among the large ones before its
// bulk is read; a waiting tunnel holds only the message's first piece.
constexpr std::size_t kSmallMessage = 1024 * 1024;
// The bulk of a large message must come at this pace at least (after a grace
// time): a desktop trickling one cannot keep the others' catalogues waiting.
constexpr std::size_t kLargeMessagePace = 64 * 1024;  // bytes per second
constexpr std::chrono::seconds kLargeMessageGrace{30};
// A first read this large takes all Beast reads from the socket with a message's head (its
// read buffer holds 1.5 KiB).
constexpr std::size_t kFirstRead = 2048;

void Release(boost::beast::flat_buffer& buffer) {
    buffer.consume(buffer.size());
    buffer.shrink_to_fit();
}

// Bytes a reply holds once read: its text less the Base64 of its data, plus the data.
std::size_t HeldBytes(const TunnelMessage& m, std::size_t wire) {
    if (!m.data) return wire;
    const std::size_t encoded = (m.data->size() + 2) / 3 * 4;
    return (wire > encoded ? wire - encoded : 0) + m.data->size();
}

// Files one catalogue, then lets the desktop's next one have its turn. Never throws.
asio::awaitable<void> FileCatalogue(CatalogueSync& sync, std::uint64_t user_id, std::string device_id,
                                    TunnelReadLoop::Catalogue catalogue, BudgetShare room,
                                    std::shared_ptr<AsyncQueue<char>> turn) {
    if (auto* records = std::get_if<std::vector<SyncRecord>>(&catalogue)) {
        co_await sync.Store(user_id, device_id, std::move(*records));
    } else {
        co_await sync.StoreTree(user_id, device_id, std::move(std::get<json::Json>(catalogue)));
    }
    room.Release();
    turn->try_pop();
}

}  // namespace

asio::awaitable<error_code> TunnelReadLoop::ReadMessage(boost::beast::flat_buffer& buffer,
                                                        BudgetShare& room) {
    auto& ws = writer_->ws();
    auto& socket = boost::beast::get_lowest_layer(ws);
    error_code ec;
    if (buffer.capacity() >= kFirstRead) {
        // The buffer kept from earlier messages (a stream's chunks): the first read takes all
        // that came with the message's head, so the next one reads the rest of the frame from
        // the socket. Through the small array, Beast would hand its remainder over in a read
        // of its own, one more turn of the event loop per chunk.
        const std::size_t first = co_await ws.async_read_some(buffer.prepare(kFirstRead),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        buffer.commit(first);
    } else {
        // A tunnel that has held no buffer waits for its next message here: into a few bytes
        // of its own, so no read buffer is made for it meanwhile. A ping fits whole.
        const std::size_t first = co_await ws.async_read_some(asio::buffer(first_piece_),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        buffer.commit(asio::buffer_copy(buffer.prepare(first), asio::buffer(first_piece_.data(), first)));
    }
    while (!ws.is_message_done()) {
        // The whole message when it is one frame (as desktops send it), else the frame so far.
        const std::size_t size = buffer.size() + ws.read_size_hint(1);
        if (room.bytes() == 0 && size > kSmallMessage) {
            const std::size_t want = std::min(size, large_->capacity());
            for (;;) {
                const std::uint64_t mark = large_->Mark();
                if (large_->TryTake(want)) break;
                co_await large_->Wait(mark, ByteBudget::Duration::max());
            }
            room = BudgetShare(large_, nullptr, want);
            socket.expires_after(kLargeMessageGrace + std::chrono::seconds(want / kLargeMessagePace));
        } else if (room.bytes() > 0 && size > room.bytes()) {
            room.Grow(size - room.bytes());  // a message of several frames: counted as it comes
        }
        // Later reads take what remains of the frame at once.
        co_await ws.async_read_some(buffer, 0, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    if (room.bytes() > 0) socket.expires_never();
    co_return ec;
}

asio::awaitable<std::string> TunnelReadLoop::Run() {
    boost::beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        BudgetShare room;
        const error_code ec = co_await ReadMessage(buffer, room);
        if (ec) co_return ec.message();
        const auto data = buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (LooksLikeSyncMessage(text)) {
            // A catalogue is read straight into records, never into a tree first.
            if (auto records = ReadSyncMessage(text)) {
                Release(buffer);
                co_await StoreInTurn(Catalogue(std::move(*records)), std::move(room));
                continue;
            }
        }
        // A chunk's bytes are decoded into a buffer that an earlier chunk left behind, when
        // one is kept; a message without data gives it back at once.
        std::string spare = session_->TakeChunkBuffer();
        auto read = read_tunnel_message(text, &spare);
        session_->GiveChunkBuffer(std::move(spare));
        if (!read) co_return read.error;
        const std::size_t wire = text.size();
        if (buffer.capacity() > kKeptBufferBytes) Release(buffer);
        co_await Dispatch(std::move(*read.message), wire, std::move(room));
    }
}

// Every kind needs its case below: a type added to the table fails to build until the relay
// decides what to do with it.
#pragma GCC diagnostic error "-Wswitch"

asio::awaitable<void> TunnelReadLoop::Dispatch(TunnelMessage message, std::size_t wire, BudgetShare room) {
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
        case TunnelKind::UploadError: {
            const std::size_t held = HeldBytes(message, wire);
            co_await session_->Route(std::move(message), held);
            break;
        }
        case TunnelKind::SyncResources: {
            // (No conditional operator inside a co_await expression: g++ 12
            // destroys its temporary twice.)
            json::Json payload;
            if (message.payload) payload = std::move(*message.payload);
            message.payload.reset();
            co_await StoreInTurn(Catalogue(std::move(payload)), std::move(room));
            break;
        }
        // The relay's own messages: a desktop has no reason to send them, so they go as unknown ones do.
        case TunnelKind::Pong:
        case TunnelKind::StreamRequest:
        case TunnelKind::StreamAbort:
        case TunnelKind::StreamCredit:
        case TunnelKind::LyricRequest:
        case TunnelKind::UploadStart:
        case TunnelKind::UploadChunk:
        case TunnelKind::UploadEnd: unhandled_.note(*spdlog::default_logger(), message.type); break;
    }
}

asio::awaitable<void> TunnelReadLoop::StoreInTurn(Catalogue catalogue, BudgetShare room) {
    // The database's work runs beside the loop, so pings and stream chunks
    // read after a catalogue are not held up by it; a desktop's next
    // catalogue waits for its previous one.
    if (!storing_) storing_ = AsyncQueue<char>::create(1);
    (void)co_await storing_->push('s', AsyncQueue<char>::Duration::max());
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor,
                   FileCatalogue(catalogue_, session_->user_id(), session_->device_id(), std::move(catalogue),
                                 std::move(room), storing_),
                   LogExceptions{"catalogue sync"});
}

}  // namespace larkhome::server::tunnel
