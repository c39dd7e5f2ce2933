#include "tunnel/broker.h"

#include "database/catalogue_store.h"
#include "database/db.h"
#include "database/device_store.h"
#include "http/beast_access.h"
#include "http/blocking.h"
#include "http/log_text.h"
#include "tunnel/sync_reader.h"
#include "models/models.h"
#include "larkhome/common/random.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace larkhome::server::tunnel {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

auto Redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Files the records as this desktop's whole catalogue; logs, never throws.
asio::awaitable<void> StoreCatalogue(std::uint64_t user_id, const std::string& device_id,
                                     std::vector<SyncRecord> items);


std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (!end || *end != '\0' || n <= 0) return fallback;
    return std::chrono::milliseconds(n);
}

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

}  // namespace

const TunnelTimings& Timings() {
    static const TunnelTimings timings = [] {
        TunnelTimings t;
        t.write_timeout = EnvMillis("LARKHOME_TEST_WRITE_TIMEOUT_MS", t.write_timeout);
        t.queue_full_wait = EnvMillis("LARKHOME_TEST_QUEUE_FULL_WAIT_MS", t.queue_full_wait);
        t.stream_idle = EnvMillis("LARKHOME_TEST_STREAM_IDLE_MS", t.stream_idle);
        t.lyric_wait = EnvMillis("LARKHOME_TEST_LYRIC_WAIT_MS", t.lyric_wait);
        t.upload_answer = EnvMillis("LARKHOME_TEST_UPLOAD_ANSWER_MS", t.upload_answer);
        t.reply_queue_capacity = static_cast<std::size_t>(
            EnvMillis("LARKHOME_TEST_REPLY_QUEUE_CAPACITY",
                      std::chrono::milliseconds(static_cast<long long>(t.reply_queue_capacity)))
                .count());
        return t;
    }();
    return timings;
}

// ---------------------------------------------------------------------------
// The WebSocket of one tunnel and its serialised writer. Everything here runs
// on the connection's strand (the executor of the stream).

struct SessionIO : std::enable_shared_from_this<SessionIO> {
    explicit SessionIO(beast::tcp_stream&& stream)
        : ws(std::move(stream)), write_timer(ws.get_executor()) {}

    struct Outgoing {
        std::string text;
        std::function<void(std::string)> done;
        bool close = false;  // a close frame instead of a text
    };

    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer write_timer;
    std::deque<Outgoing> outbox;
    bool writing = false;
    bool closed = false;

    // On the strand.
    void Enqueue(Outgoing item) {
        if (closed) {
            item.done("PC 桌面端未连接");
            return;
        }
        outbox.push_back(std::move(item));
        if (!writing) {
            writing = true;
            asio::co_spawn(ws.get_executor(), WriteLoop(shared_from_this()), LogExceptions{"tunnel writer"});
        }
    }

    static asio::awaitable<void> WriteLoop(std::shared_ptr<SessionIO> self) {
        while (!self->outbox.empty()) {
            Outgoing item = std::move(self->outbox.front());
            self->outbox.pop_front();
            if (self->closed) {
                item.done("PC 桌面端未连接");
                continue;
            }
            // The deadline closes the socket: the write fails, and so does the read loop.
            self->write_timer.expires_after(Timings().write_timeout);
            self->write_timer.async_wait([weak = std::weak_ptr<SessionIO>(self)](const error_code& ec) {
                if (ec) return;
                if (auto s = weak.lock()) s->CloseSocket();
            });
            error_code ec;
            if (item.close) {
                co_await self->ws.async_close(websocket::close_code::going_away, Redirect(ec));
                self->write_timer.cancel();
                self->closed = true;  // nothing may follow a close frame
                item.done(ec ? ec.message() : std::string());
                continue;
            }
            self->ws.text(true);
            co_await self->ws.async_write(asio::buffer(item.text), Redirect(ec));
            self->write_timer.cancel();
            item.done(ec ? ec.message() : std::string());
        }
        self->writing = false;
    }

    // On the strand.
    void CloseSocket() {
        closed = true;
        error_code ec;
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
};

// ---------------------------------------------------------------------------
// ClientSession

ClientSession::ClientSession(std::uint64_t user_id, std::string device_id, std::shared_ptr<SessionIO> io)
    : UserID(user_id), DeviceID(std::move(device_id)), io_(std::move(io)) {}

ClientSession::~ClientSession() = default;

namespace {

// Queues one text on the session's writer; completes with "" or the error.
// Built outside any co_await expression: g++ 12 destroys a lambda with
// captures that is created inside one twice.
asio::awaitable<std::string> EnqueueWrite(std::shared_ptr<SessionIO> io, std::string text) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
        [io, text = std::move(text)](auto handler) mutable {
            // The awaiting coroutine may resume on another thread as soon as the
            // item is queued: nothing of this lambda is used after the post.
            auto ex = asio::get_associated_executor(handler, io->ws.get_executor());
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            SessionIO::Outgoing item{std::move(text), [shared, ex](std::string error) {
                                         asio::post(ex, [shared, error = std::move(error)]() mutable {
                                             (*shared)(std::move(error));
                                         });
                                     }};
            auto target = io;
            asio::post(target->ws.get_executor(),
                       [target, item = std::move(item)]() mutable { target->Enqueue(std::move(item)); });
        },
        asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::string> ClientSession::Send(TunnelMessage message) {
    std::string text = write_tunnel_message_relay(message);
    std::shared_ptr<SessionIO> io = io_;
    if (!io) co_return std::string("PC 桌面端未连接");
    auto write = EnqueueWrite(std::move(io), std::move(text));
    std::string error = co_await std::move(write);
    co_return error;
}

std::shared_ptr<ReplyQueue> ClientSession::RegisterStreamChan(const std::string& request_id) {
    auto q = std::make_shared<ReplyQueue>(Timings().reply_queue_capacity);
    std::unique_lock lock(respMu);
    StreamResp[request_id] = q;
    return q;
}

void ClientSession::UnregisterStreamChan(const std::string& request_id) {
    std::unique_lock lock(respMu);
    StreamResp.erase(request_id);
}

asio::awaitable<void> ClientSession::Route(TunnelMessage message) {
    std::shared_ptr<ReplyQueue> q;
    {
        std::shared_lock lock(respMu);
        auto it = StreamResp.find(message.request_id);
        if (it != StreamResp.end()) q = it->second;
    }
    if (!q || q->queue->closed()) co_return;  // nobody waits (any more): dropped without a word
    if (q->queue->try_push(message)) co_return;
    const std::string request_id = message.request_id;
    const bool queued = co_await q->queue->push(std::move(message), Timings().queue_full_wait);
    if (queued) co_return;
    if (q->queue->closed()) co_return;  // the request ended meanwhile
    spdlog::warn("⚠️ 消费通道阻塞超时(3s)，丢弃分块: reqID={}", request_id);
    // The answer can no longer be complete: the waiting request sees the
    // overflow, ends its reply early and aborts the desktop's read.
    q->overflowed = true;
    q->queue->close();
}

void ClientSession::CloseNow() {
    auto io = io_;
    asio::post(io->ws.get_executor(), [io] { io->CloseSocket(); });
}

void ClientSession::CloseGracefully() {
    auto io = io_;
    asio::post(io->ws.get_executor(), [io] {
        SessionIO::Outgoing item;
        item.close = true;
        item.done = [](std::string) {};
        io->Enqueue(std::move(item));
    });
}

void ClientSession::CloseAllStreams() {
    std::shared_lock lock(respMu);
    for (auto& [id, q] : StreamResp) q->queue->close();
}

bool IsWebSocketUpgrade(http::RequestContext& ctx) { return websocket::is_upgrade(ctx.connection().request); }

// ---------------------------------------------------------------------------
// Broker

std::string Broker::sessionKey(std::uint64_t user_id, const std::string& device_id) {
    return std::to_string(user_id) + ":" + device_id;
}

SessionLookup Broker::GetSession(std::uint64_t user_id, const std::string& device_id) {
    std::shared_lock lock(mu);
    if (!device_id.empty()) {
        auto it = sessions.find(sessionKey(user_id, device_id));
        if (it != sessions.end()) return {it->second, {}};
    }
    for (const auto& [key, session] : sessions)
        if (session->UserID == user_id) return {session, {}};
    return {nullptr, "目标 PC 桌面端目前未在线，请确保电脑端 Larkhome 处于运行连接状态"};
}

void Broker::DisconnectUser(std::uint64_t user_id) {
    std::vector<std::shared_ptr<ClientSession>> closing;
    {
        std::unique_lock lock(mu);
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (it->second->UserID == user_id) {
                closing.push_back(it->second);
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : closing) s->CloseNow();
}

void Broker::CloseAll() {
    std::shared_lock lock(mu);
    for (auto& [key, session] : sessions) session->CloseGracefully();
}

void Broker::CloseAllNow() {
    std::shared_lock lock(mu);
    for (auto& [key, session] : sessions) session->CloseNow();
}

std::size_t Broker::SessionCount() {
    std::shared_lock lock(mu);
    return sessions.size();
}

namespace {

// The tunnel works without its row; a failed update is only logged.
asio::awaitable<void> UpdateDeviceQuietly(std::uint64_t user_id, const std::string& device_id, bool online) {
    auto updated =
        co_await http::TryBlocking([&] { database::DB().devices().SetOnline(user_id, device_id, online); });
    if (!updated)
        spdlog::warn("⚠️ 更新设备在线状态失败 (UserID={}, 在线={}): {}", user_id, online, http::LogText(updated.error));
}

}  // namespace

asio::awaitable<void> Broker::HandleWebSocket(http::RequestContext& ctx, std::uint64_t user_id,
                                              const std::string& device_id, const std::string& device_name) {
    http::Connection& conn = ctx.connection();
    ctx.TakeOver();
    auto io = std::make_shared<SessionIO>(std::move(conn.stream));
    EnableKeepAlive(beast::get_lowest_layer(io->ws).socket());
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();  // only the desktop pings
    timeouts.keep_alive_pings = false;
    io->ws.set_option(timeouts);
    io->ws.read_message_max(Timings().read_limit);

    error_code ec;
    co_await io->ws.async_accept(conn.request, Redirect(ec));
    if (ec) {
        spdlog::error("❌ WebSocket 协议升级失败: {}", ec.message());
        io->CloseSocket();
        co_return;
    }

    auto session = std::make_shared<ClientSession>(user_id, device_id, io);
    const std::string key = sessionKey(user_id, device_id);
    {
        std::unique_lock lock(mu);
        sessions[key] = session;  // an older tunnel of this desktop keeps running, unregistered
    }
    spdlog::info("🖥️  PC 桌面端反向隧道已建立: UserID={}, DeviceID={}, Name={}", user_id, http::LogText(device_id),
                 http::LogText(device_name));
    co_await UpdateDeviceQuietly(user_id, device_id, true);

    std::string reason;
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        co_await io->ws.async_read(buffer, Redirect(ec));
        if (ec) {
            reason = ec.message();
            break;
        }
        const auto data = buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (LooksLikeSyncMessage(text)) {
            // A catalogue is read straight into records, never into a tree first.
            if (auto records = ReadSyncMessage(text)) {
                buffer.consume(buffer.size());
                buffer.shrink_to_fit();
                co_await StoreCatalogue(user_id, device_id, std::move(*records));
                continue;
            }
        }
        auto read = read_tunnel_message(text);
        if (!read) {
            reason = read.error;
            break;
        }
        if (buffer.capacity() > 1024 * 1024) {
            // A large catalogue passed: keep idle tunnels small.
            buffer.consume(buffer.size());
            buffer.shrink_to_fit();
        }
        TunnelMessage& message = *read.message;
        const std::string& type = message.type;
        if (type == tunnel_type::kPing) {
            (void)co_await session->Send(TunnelMessage::simple(std::string(tunnel_type::kPong)));
        } else if (type == tunnel_type::kStreamData || type == tunnel_type::kStreamEnd ||
                   type == tunnel_type::kStreamError || type == tunnel_type::kLyricResponse ||
                   type == tunnel_type::kUploadAck || type == tunnel_type::kUploadError) {
            co_await session->Route(std::move(message));
        } else if (type == tunnel_type::kSyncResources) {
            // (No conditional operator inside a co_await expression: g++ 12
            // destroys its temporary twice.)
            json::Json payload;
            if (message.payload) payload = std::move(*message.payload);
            message.payload.reset();
            co_await handleSyncResources(user_id, device_id, std::move(payload));
        }
    }

    // The desktop is gone: requests waiting for its answers end now instead of
    // after their own silence limit.
    session->CloseAllStreams();
    spdlog::warn("⚠️ WebSocket 隧道断开/读取错误: {}", http::LogText(reason));
    bool replaced = false;
    {
        std::unique_lock lock(mu);
        auto it = sessions.find(key);
        if (it != sessions.end()) {
            if (it->second == session) sessions.erase(it);
            else replaced = true;
        }
    }
    if (!replaced) co_await UpdateDeviceQuietly(user_id, device_id, false);
    spdlog::info("🔌 PC 桌面端断开连接: UserID={}, DeviceID={}", user_id, http::LogText(device_id));
    io->CloseSocket();
}

// ---------------------------------------------------------------------------
// Catalogue sync

namespace {

// Reads the payload as a list of catalogue records (keys of ResourceItem;
// unknown keys skipped, null or missing values empty). Throws on a wrong kind.
std::vector<SyncRecord> ParseSyncRecords(json::Json& payload) {
    if (!payload.is_array()) {
        throw std::runtime_error(std::string("json: cannot unmarshal ") +
                                 (payload.is_null() ? "empty payload" : payload.type_name()) +
                                 " into a resource list");
    }
    std::vector<SyncRecord> items;
    items.reserve(payload.size());
    for (auto& element : payload) {
        if (element.is_null()) {
            items.emplace_back();
            continue;
        }
        if (!element.is_object())
            throw std::runtime_error(std::string("json: cannot unmarshal ") + element.type_name() +
                                     " into a resource");
        SyncRecord item;
        for (auto it = element.begin(); it != element.end(); ++it) {
            const std::string& k = it.key();
            json::Json& v = it.value();
            auto text = [&](std::string& out) {
                if (v.is_null()) return;
                if (!v.is_string())
                    throw std::runtime_error("json: cannot unmarshal " + std::string(v.type_name()) +
                                             " into field " + k + " of type string");
                out = std::move(v.get_ref<std::string&>());
            };
            auto number = [&](long long& out, bool is_unsigned) {
                if (v.is_null()) return;
                bool ok = false;
                if (v.is_number_unsigned()) ok = v.get<unsigned long long>() <= 9223372036854775807ULL;
                else if (v.is_number_integer()) ok = !is_unsigned || v.get<long long>() >= 0;
                if (!ok)
                    throw std::runtime_error("json: cannot unmarshal " + json::dump(v) +
                                             " into field " + k + " of type " +
                                             (is_unsigned ? "uint64" : "int64"));
                out = v.get<long long>();
            };
            if (k == "id") text(item.id);
            else if (k == "user_id") number(item.user_id, true);
            else if (k == "device_id") text(item.device_id);
            else if (k == "name") text(item.name);
            else if (k == "folder") text(item.folder);
            else if (k == "type") text(item.type);
            else if (k == "path") text(item.path);
            else if (k == "size") number(item.size, false);
            else if (k == "mime_type") text(item.mime_type);
            else if (k == "duration") number(item.duration, false);
            else if (k == "thumbnail") text(item.thumbnail);
        }
        items.push_back(std::move(item));
        element = nullptr;  // this record is read: its tree goes now, not with the whole list
    }
    return items;
}

// The catalogue store takes the records themselves; their strings move, only
// the list's length is used afterwards.
void ReplaceCatalogue(std::uint64_t user_id, const std::string& device_id, std::vector<SyncRecord>& items) {
    std::vector<models::Resource> rows;
    rows.reserve(items.size());
    for (SyncRecord& it : items) {
        models::Resource& r = rows.emplace_back();
        r.ID = std::move(it.id);
        r.UserID = static_cast<std::uint64_t>(it.user_id);
        r.DeviceID = std::move(it.device_id);
        r.Name = std::move(it.name);
        r.Folder = std::move(it.folder);
        r.Type = std::move(it.type);
        r.Path = std::move(it.path);
        r.Size = it.size;
        r.MimeType = std::move(it.mime_type);
        r.Duration = it.duration;
        r.Thumbnail = std::move(it.thumbnail);
    }
    database::DB().catalogue().Replace(user_id, device_id, rows);
}

}  // namespace

asio::awaitable<void> Broker::handleSyncResources(std::uint64_t user_id, const std::string& device_id,
                                                  json::Json payload) {
    std::vector<SyncRecord> items;
    try {
        items = ParseSyncRecords(payload);
        payload = nullptr;
    } catch (const std::exception& e) {
        spdlog::error("❌ 解析资源同步列表失败: {}", http::LogText(e.what()));
        co_return;
    }
    co_await StoreCatalogue(user_id, device_id, std::move(items));
}

namespace {

asio::awaitable<void> StoreCatalogue(std::uint64_t user_id, const std::string& device_id,
                                     std::vector<SyncRecord> items) {
    spdlog::info("🔄 收到来自 PC 的资源同步: UserID={}, DeviceID={}, 资源数={}", user_id, http::LogText(device_id),
                 items.size());
    const std::string prefix = "u" + std::to_string(user_id) + "_";
    for (SyncRecord& item : items) {
        item.user_id = static_cast<long long>(user_id);
        item.device_id = device_id;
        if (item.id.rfind(prefix, 0) != 0) item.id = prefix + item.id;
    }
    auto stored = co_await http::TryBlocking([&] { ReplaceCatalogue(user_id, device_id, items); });
    if (!stored) {
        spdlog::error("❌ 批量写入数据库失败: {}", http::LogText(stored.error));
        co_return;
    }
    spdlog::info("✅ 成功同步 {} 个资源至 PostgreSQL 数据库 (UserID={})", items.size(), user_id);
    items.clear();
    items.shrink_to_fit();
    // A large catalogue passed through: hand its freed memory back to the system.
    ::malloc_trim(0);
}

}  // namespace

// ---------------------------------------------------------------------------

Broker& GlobalBroker() {
    static Broker broker;
    return broker;
}

std::string NewRequestID() { return uuid_v4(); }

}  // namespace larkhome::server::tunnel
