#include "tunnel/read_loop.h"

#include "tunnel/catalogue_sync.h"
#include "tunnel/client_session.h"
#include "tunnel/tunnel_writer.h"

#include "http/log_text.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>

namespace larkhome::server::tunnel {
namespace {

using boost::system::error_code;

// A buffer that held a large message (a catalogue) is given back, so idle
// tunnels stay small.
constexpr std::size_t kKeptBufferBytes = 1024 * 1024;
// A message up to this size is read at once, whatever the budget holds (it is counted all the
// same): pings, lyrics and stream chunks (64 KiB as Base64) never wait behind large messages.
constexpr std::size_t kAlwaysRead = 128 * 1024;
// Once a message has begun, its bytes must keep coming: never more than kStall apart, and past
// kGrace at kPace on average. Measured on the bytes that came, never on the size announced, so a
// desktop that announced a large message and stopped is cut as soon as one that announced a
// small one; time spent waiting for room is not counted.
constexpr std::chrono::seconds kStall{10};
constexpr std::chrono::seconds kGrace{10};
constexpr std::uint64_t kPace = 64 * 1024;  // bytes per second
// How long a message within its account's fair share waits before the accounts holding more
// than theirs have messages cut.
constexpr std::chrono::seconds kFairWait{3};
// A first read this large takes all Beast reads from the socket with a message's head (its
// read buffer holds 1.5 KiB).
constexpr std::size_t kFirstRead = 2048;

using Clock = std::chrono::steady_clock;

// The deadline of a message's next bytes.
class Pace {
public:
    explicit Pace(Clock::time_point now) : start_(now), last_(now) {}
    void Arrived(std::size_t bytes, Clock::time_point now) {
        arrived_ += bytes;
        last_ = now;
    }
    void Paused(Clock::duration waited) {
        start_ += waited;
        last_ += waited;
    }
    [[nodiscard]] Clock::time_point Deadline() const {
        const auto paced = start_ + kGrace + std::chrono::microseconds(arrived_ * 1'000'000 / kPace);
        return std::min(last_ + kStall, std::chrono::time_point_cast<Clock::duration>(paced));
    }
    [[nodiscard]] std::uint64_t arrived() const { return arrived_; }

private:
    Clock::time_point start_;
    Clock::time_point last_;
    std::uint64_t arrived_ = 0;
};

}  // namespace

// The deadline of the message being read: one timer per tunnel, armed while a message is read
// and re-armed only when it fires before the deadline (which moves on as bytes come), so a
// stream's chunks cost no timer each. On the tunnel's strand.
class MessageDeadline : public std::enable_shared_from_this<MessageDeadline> {
public:
    MessageDeadline(const asio::any_io_executor& executor, std::weak_ptr<TunnelWriter> writer)
        : timer_(executor), writer_(std::move(writer)) {}
    // The deadline of the message being read; none between messages.
    void Set(std::optional<Clock::time_point> deadline) {
        deadline_ = deadline;
        if (deadline_ && !armed_) Arm();
    }
    void Stop() {
        deadline_.reset();
        timer_.cancel();
    }
    // Whether it closed the tunnel.
    [[nodiscard]] bool expired() const { return expired_; }

private:
    void Arm() {
        armed_ = true;
        timer_.expires_at(*deadline_);
        timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->Fired(ec); });
    }
    void Fired(const error_code& ec) {
        armed_ = false;
        if (ec || !deadline_) return;
        if (Clock::now() < *deadline_) {
            Arm();
            return;
        }
        expired_ = true;
        if (auto writer = writer_.lock()) writer->CloseSocket();
    }

    asio::steady_timer timer_;
    std::weak_ptr<TunnelWriter> writer_;
    std::optional<Clock::time_point> deadline_;
    bool armed_ = false;
    bool expired_ = false;
};

namespace {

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
    if (ws.is_message_done()) co_return ec;
    // From its first byte on, the message counts against the budget and has a deadline.
    if (!room.budgeted()) room = BudgetShare(large_, session_->user_id());
    if (!deadline_) deadline_ = std::make_shared<MessageDeadline>(ws.get_executor(), writer_);
    Pace pace(Clock::now());
    std::size_t size = 0;
    while (!ws.is_message_done()) {
        // The whole message when it is one frame (as desktops send it), else the frame so far.
        size = buffer.size() + ws.read_size_hint(1);
        if (size > room.bytes()) {
            if (size <= kAlwaysRead) {
                room.Grow(size - room.bytes());
            } else {
                deadline_->Set(std::nullopt);
                pace.Paused(co_await Admit(room, size - room.bytes()));
            }
        }
        deadline_->Set(pace.Deadline());
        // Later reads take what remains of the frame at once.
        const std::size_t n =
            co_await ws.async_read_some(buffer, 0, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        pace.Arrived(n, Clock::now());
    }
    deadline_->Set(std::nullopt);
    room.Settle();
    if (ec && deadline_->expired()) {
        spdlog::warn("✂️ 隧道消息停止到达，断开隧道: UserID={}, DeviceID={}, 已收={}/{} 字节",
                     session_->user_id(), http::LogText(session_->device_id()), buffer.size(), size);
    }
    co_return ec;
}

asio::awaitable<Clock::duration> TunnelReadLoop::Admit(BudgetShare& room, std::size_t more) {
    const std::uint64_t account = session_->user_id();
    const auto began = Clock::now();
    if (!room.TryGrow(more)) {
        if (!waited_) {
            waited_ = true;
            spdlog::warn("⏳ 隧道消息等待读取额度: UserID={}, DeviceID={}, 大小={} 字节, 本账户占用={} 字节",
                         account, http::LogText(session_->device_id()), room.bytes() + more,
                         large_->HeldBy(account));
        }
        ByteBudget::Waiting waiting(*large_, account);
        auto press_at = began + kFairWait;
        for (;;) {
            const std::uint64_t mark = large_->Mark();
            if (room.TryGrow(more)) break;
            const auto now = Clock::now();
            if (now >= press_at) {
                large_->CutOverShares(account, room.bytes() + more);
                press_at = now + kFairWait;
            }
            co_await large_->Wait(mark, press_at - now);
        }
    }
    // From now on the budget may cut this message to let another account in, while its account
    // holds more than its share.
    room.AllowCut(
        [writer = std::weak_ptr<TunnelWriter>(writer_), account, device_id = session_->device_id()] {
            spdlog::warn("✂️ 隧道消息占用超出本账户份额且有其他账户在等待，断开隧道: UserID={}, DeviceID={}",
                         account, http::LogText(device_id));
            if (auto w = writer.lock()) w->CloseNow();
        });
    co_return Clock::now() - began;
}

TunnelReadLoop::~TunnelReadLoop() {
    if (deadline_) deadline_->Stop();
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
