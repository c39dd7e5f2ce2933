#pragma once
// The registry of live desktop tunnels: a tunnel is upgraded and filed here
// under its account and device, relayed requests look their desktop up, and
// an account's deletion or the relay's stop closes them. Owned by the Relay.
//
// This header is free of Beast; the WebSocket lives in tunnel_writer.h.
#include "http/blocking.h"
#include "larkhome/common/asio.h"
#include "tunnel/byte_budget.h"
#include "tunnel/catalogue_sync.h"
#include "tunnel/client_session.h"
#include "tunnel/tunnel_timings.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace larkhome::server::http {
class RequestContext;
}

namespace larkhome::server::database {
class Database;
}

namespace larkhome::server::tunnel {

// Why a request cannot reach the desktop: none of the account's is connected (any more).
inline constexpr std::string_view kDesktopOffline =
    "目标 PC 桌面端目前未在线，请确保电脑端 Larkhome 处于运行连接状态";

// Result of GetSession: a session, or the error text.
struct SessionLookup {
    std::shared_ptr<ClientSession> session;
    std::string error;
};

class Broker {
public:
    // `db` and `pool` outlive the broker.
    Broker(const TunnelTimings& timings, database::Database& db, http::BlockingPool& pool);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Upgrades the request and starts serving the tunnel on the connection's
    // strand; returns once the handshake is done (or failed), so the HTTP
    // request's own state ends there. An older tunnel of the same desktop
    // keeps running, no longer filed.
    asio::awaitable<void> HandleWebSocket(http::RequestContext& ctx, std::uint64_t user_id,
                                          const std::string& device_id, const std::string& device_name);
    // Any thread: the desktop's session, else any session of the account.
    SessionLookup GetSession(std::uint64_t user_id, const std::string& device_id);
    // Any thread: unfiles and cuts every tunnel of the account.
    void DisconnectUser(std::uint64_t user_id);
    // At a stop: every tunnel gets a close frame (CloseAll) or is cut (CloseAllNow).
    void CloseAll();
    void CloseAllNow();
    // Number of live sessions (for tests and logs).
    std::size_t SessionCount();
    // Any thread: tunnels still being served, filed or not (a stop waits for them).
    [[nodiscard]] std::size_t TunnelCount() const { return tunnels_.load(); }

    [[nodiscard]] const TunnelTimings& timings() const { return timings_; }
    // The desktops' answers held for phones (TunnelTimings::reply_budget), and
    // the large tunnel messages being read (at most the message limit at once).
    [[nodiscard]] const ByteBudget& reply_budget() const { return *reply_budget_; }
    [[nodiscard]] const ByteBudget& large_messages() const { return *large_messages_; }

private:
    // The tunnel's life after the handshake: filed, read until it ends, unfiled. `cap_hold` is
    // the connection's place in the relay's connection caps, given up when the tunnel ends.
    asio::awaitable<void> Serve(std::shared_ptr<TunnelWriter> writer, std::uint64_t user_id,
                                std::string device_id, std::string device_name,
                                [[maybe_unused]] std::shared_ptr<void> cap_hold);
    static std::string SessionKey(std::uint64_t user_id, const std::string& device_id);
    void Register(const std::string& key, std::shared_ptr<ClientSession> session);
    // Unfiles the session; false when another tunnel of the desktop took its place.
    bool Unregister(const std::string& key, const std::shared_ptr<ClientSession>& session);
    // The device row's online flag; the tunnel works without its row, so a failure is only logged.
    asio::awaitable<void> MarkDevice(std::uint64_t user_id, const std::string& device_id, bool online);

    const TunnelTimings timings_;
    database::Database& db_;
    http::BlockingPool& pool_;
    CatalogueSync catalogue_;
    const std::shared_ptr<ByteBudget> reply_budget_;
    const std::shared_ptr<ByteBudget> large_messages_;
    const std::shared_ptr<ChunkPool> chunks_;
    std::map<std::string, std::shared_ptr<ClientSession>> sessions_;
    std::shared_mutex sessions_mutex_;
    std::atomic<std::size_t> tunnels_{0};
};

// True when the request asks for a WebSocket upgrade.
bool IsWebSocketUpgrade(http::RequestContext& ctx);

// A new random (version 4) UUID, lower-case 36-character text.
std::string NewRequestID();

}  // namespace larkhome::server::tunnel
