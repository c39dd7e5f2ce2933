#include "tunnel/broker.h"

#include "database/db.h"
#include "database/device_store.h"
#include "http/beast_access.h"
#include "http/log_text.h"
#include "tunnel/read_loop.h"
#include "tunnel/tunnel_writer.h"
#include "larkhome/common/random.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <stdexcept>
#include <vector>

namespace larkhome::server::tunnel {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// Buffers of decoded stream chunks kept for reuse, all tunnels together (2 MiB at most): enough
// for the chunks on their way through a few downloads at a time; past it they are freed.
constexpr std::size_t kKeptChunks = 32;
// A stream chunk is at most 64 KiB; nothing larger is kept.
constexpr std::size_t kKeptChunkBytes = 64 * 1024 + 64;

// Keep-alive probes on the tunnel socket, so a desktop that vanished without
// closing (power loss, network gone) is noticed in about two minutes.
void EnableKeepAlive(asio::ip::tcp::socket& socket) {
    error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = socket.native_handle();
    int idle = 60, interval = 10, count = 6;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Takes the connection over and completes the WebSocket handshake; nullptr
// (the socket closed, the failure logged) when the handshake fails.
asio::awaitable<std::shared_ptr<TunnelWriter>> Upgrade(http::RequestContext& ctx,
                                                       const TunnelTimings& timings) {
    http::Connection& conn = ctx.connection();
    ctx.TakeOver();
    auto writer = std::make_shared<TunnelWriter>(std::move(conn.stream), timings.write_timeout);
    auto& ws = writer->ws();
    EnableKeepAlive(beast::get_lowest_layer(ws).socket());
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();  // only the desktop pings
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(timings.read_limit);

    error_code ec;
    co_await ws.async_accept(conn.request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        spdlog::error("❌ WebSocket 协议升级失败: {}", ec.message());
        writer->CloseSocket();
        co_return nullptr;
    }
    // A tunnel lives for days: what the HTTP side kept of the request (its
    // head, its read buffer) goes now rather than when the tunnel ends.
    conn.request = {};
    conn.body_parser.reset();
    conn.buffer.consume(conn.buffer.size());
    conn.buffer.shrink_to_fit();
    ctx.account.reset();
    co_return writer;
}

}  // namespace

Broker::Broker(const TunnelTimings& timings, database::Database& db, http::BlockingPool& pool)
    : timings_(timings),
      db_(db),
      pool_(pool),
      catalogue_(db, pool),
      reply_budget_(ByteBudget::Create(timings.reply_budget)),
      large_messages_(ByteBudget::Create(timings.read_limit)),
      chunks_(std::make_shared<ChunkPool>(kKeptChunks, kKeptChunkBytes)) {}

Broker::~Broker() = default;

std::string Broker::SessionKey(std::uint64_t user_id, const std::string& device_id) {
    return std::to_string(user_id) + ":" + device_id;
}

SessionLookup Broker::GetSession(std::uint64_t user_id, const std::string& device_id) {
    std::shared_lock lock(sessions_mutex_);
    if (!device_id.empty()) {
        auto it = sessions_.find(SessionKey(user_id, device_id));
        if (it != sessions_.end()) return {it->second, {}};
    }
    for (const auto& [key, session] : sessions_)
        if (session->user_id() == user_id) return {session, {}};
    return {nullptr, std::string(kDesktopOffline)};
}

void Broker::DisconnectUser(std::uint64_t user_id) {
    std::vector<std::shared_ptr<ClientSession>> closing;
    {
        std::unique_lock lock(sessions_mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second->user_id() == user_id) {
                closing.push_back(it->second);
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : closing) s->CloseNow();
}

void Broker::CloseAll() {
    std::shared_lock lock(sessions_mutex_);
    for (auto& [key, session] : sessions_) session->CloseGracefully();
}

void Broker::CloseAllNow() {
    std::shared_lock lock(sessions_mutex_);
    for (auto& [key, session] : sessions_) session->CloseNow();
}

std::size_t Broker::SessionCount() {
    std::shared_lock lock(sessions_mutex_);
    return sessions_.size();
}

void Broker::Register(const std::string& key, std::shared_ptr<ClientSession> session) {
    std::unique_lock lock(sessions_mutex_);
    sessions_[key] = std::move(session);  // an older tunnel of this desktop keeps running, unregistered
}

bool Broker::Unregister(const std::string& key, const std::shared_ptr<ClientSession>& session) {
    std::unique_lock lock(sessions_mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return true;
    if (it->second != session) return false;
    sessions_.erase(it);
    return true;
}

asio::awaitable<void> Broker::MarkDevice(std::uint64_t user_id, const std::string& device_id, bool online) {
    auto updated =
        co_await http::TryBlocking(pool_, [&] { db_.devices().SetOnline(user_id, device_id, online); });
    if (!updated)
        spdlog::warn("⚠️ 更新设备在线状态失败 (UserID={}, 在线={}): {}", user_id, online,
                     http::LogText(updated.error));
}

asio::awaitable<void> Broker::HandleWebSocket(http::RequestContext& ctx, std::uint64_t user_id,
                                              const std::string& device_id, const std::string& device_name) {
    // The tunnel keeps the connection's place in the relay's caps for as long as it lives.
    std::shared_ptr<void> cap_hold = ctx.connection().cap_hold;
    std::shared_ptr<TunnelWriter> writer = co_await Upgrade(ctx, timings_);
    if (!writer) co_return;
    // The tunnel goes on as a coroutine of its own: the request's coroutines
    // and what they hold end now, and an idle tunnel keeps only its own state.
    ++tunnels_;
    auto executor = writer->ws().get_executor();
    asio::co_spawn(executor, Serve(std::move(writer), user_id, device_id, device_name, std::move(cap_hold)),
                   LogExceptions{"tunnel"});
}

asio::awaitable<void> Broker::Serve(std::shared_ptr<TunnelWriter> writer, std::uint64_t user_id,
                                    std::string device_id, std::string device_name,
                                    std::shared_ptr<void> cap_hold) {
    struct Served {
        std::atomic<std::size_t>& count;
        ~Served() { --count; }
    } served{tunnels_};
    auto session =
        std::make_shared<ClientSession>(user_id, device_id, writer, timings_, reply_budget_, chunks_);
    const std::string key = SessionKey(user_id, device_id);
    Register(key, session);
    spdlog::info("🖥️  PC 桌面端反向隧道已建立: UserID={}, DeviceID={}, Name={}", user_id,
                 http::LogText(device_id), http::LogText(device_name));
    co_await MarkDevice(user_id, device_id, true);

    TunnelReadLoop loop(session, writer, catalogue_, large_messages_);
    const std::string reason = co_await loop.Run();

    // The desktop is gone: requests waiting for its answers end now instead of
    // after their own silence limit.
    session->CloseReplyQueues();
    spdlog::warn("⚠️ WebSocket 隧道断开/读取错误: {}", http::LogText(reason));
    if (Unregister(key, session)) co_await MarkDevice(user_id, device_id, false);
    spdlog::info("🔌 PC 桌面端断开连接: UserID={}, DeviceID={}", user_id, http::LogText(device_id));
    writer->CloseSocket();
}

bool IsWebSocketUpgrade(http::RequestContext& ctx) { return websocket::is_upgrade(ctx.connection().request); }

std::string NewRequestID() { return uuid_v4(); }

}  // namespace larkhome::server::tunnel
