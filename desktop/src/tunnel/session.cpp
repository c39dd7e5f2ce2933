#include "tunnel/session.h"

#include "larkhome/common/log.h"
#include "larkhome/common/resource_item_json.h"
#include "platform/system.h"
#include "tunnel/handlers.h"
#include "tunnel/runtime.h"
#include "tunnel/ws_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <unordered_map>

namespace larkhome::tunnel {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLongWait = std::chrono::hours(1);
// Messages read from the socket but not yet handled by the session.
constexpr std::size_t kReadAhead = 8;

std::shared_ptr<spdlog::logger> logger() {
    static auto log = larkhome::log::target("larkhome_tovu::tunnel");
    return log;
}

std::uint64_t next_session_number() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool header_value_allowed(const std::string& value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::uint64_t elapsed_ms(Clock::time_point since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    return static_cast<std::uint64_t>(std::max<long long>(1, ms));
}

SessionExit disconnected(std::string reason) {
    SessionExit exit;
    exit.kind = SessionExit::Kind::Disconnected;
    exit.reason = std::move(reason);
    return exit;
}

// Reads messages from the socket and hands them to the runner thread's inbox. At most
// kReadAhead messages wait there unhandled: the reader stops reading until the session
// catches up (a slow disk while writing an upload slows the relay down, not our memory).
asio::awaitable<void> reader_loop(std::shared_ptr<WsConnection> conn,
                                  std::shared_ptr<TunnelInbox> inbox, std::uint64_t session,
                                  std::shared_ptr<AsyncQueue<char>> read_window) {
    for (;;) {
        QueueStatus room = QueueStatus::Timeout;
        while (room == QueueStatus::Timeout) room = co_await read_window->push_for('m', kLongWait);
        if (room == QueueStatus::Closed) co_return;
        auto op = conn->read();
        WsConnection::ReadResult result = co_await std::move(op);
        SessionEvent event;
        event.session = session;
        switch (result.kind) {
            case WsConnection::ReadResult::Kind::Text:
                event.kind = SessionEvent::Kind::Text;
                break;
            case WsConnection::ReadResult::Kind::Other:
                read_window->try_pop();
                continue;
            case WsConnection::ReadResult::Kind::Eof:
                event.kind = SessionEvent::Kind::Eof;
                break;
            case WsConnection::ReadResult::Kind::Closed:
                event.kind = SessionEvent::Kind::Closed;
                break;
            case WsConnection::ReadResult::Kind::Error:
                event.kind = SessionEvent::Kind::ReadError;
                break;
        }
        event.text = std::move(result.text);
        const bool last = event.kind != SessionEvent::Kind::Text;
        inbox->try_push(TunnelInput{std::move(event)});
        if (last) co_return;
    }
}

// The only writer of the socket. Ends when the queue is closed and drained, or when one send
// misses its time limit (the connection is then closed and the queue closed behind it).
asio::awaitable<void> writer_loop(std::shared_ptr<WsConnection> conn, std::shared_ptr<OutQueue> out,
                                  std::chrono::milliseconds send_timeout,
                                  std::shared_ptr<std::atomic<bool>> writer_dead) {
    for (;;) {
        auto next = co_await out->pop();
        if (!next) break;
        Outgoing item = std::move(*next);
        // Chunks of an aborted stream are not worth the bandwidth any more.
        if (item.ticket && item.ticket->control->aborted) continue;
        std::string text;
        if (!item.text.empty()) {
            text = std::move(item.text);
        } else {
            try {
                text = write_tunnel_message_desktop(item.message);
            } catch (const std::exception& e) {
                continue;
            }
        }
        auto op = conn->write_text(std::move(text), send_timeout);
        WsConnection::WriteResult result = co_await std::move(op);
        if (result.timed_out) {
            logger()->warn("⚠️ 隧道发送超时 ({}ms)，写入任务结束", send_timeout.count());
            *writer_dead = true;
            break;
        }
    }
    out->close();
    out->clear();
}

// A stream task that tells the session when it is finished, so its entry leaves the table.
asio::awaitable<void> stream_task(TunnelMessage request, std::shared_ptr<SandboxManager> sandbox,
                                  OutSender sender, std::shared_ptr<StreamControl> control,
                                  asio::any_io_executor blocking, std::shared_ptr<TunnelInbox> inbox,
                                  std::uint64_t session) {
    SessionEvent done;
    done.session = session;
    done.kind = SessionEvent::Kind::StreamDone;
    done.text = request.request_id;
    done.tag = control.get();
    struct Notify {
        std::shared_ptr<TunnelInbox> inbox;
        SessionEvent event;
        ~Notify() { inbox->try_push(TunnelInput{std::move(event)}); }
    } notify{inbox, std::move(done)};
    auto op = handle_stream_request(std::move(request), std::move(sandbox), std::move(sender),
                                    std::move(control), std::move(blocking));
    co_await std::move(op);
}

asio::awaitable<void> lyric_task(TunnelMessage request, std::shared_ptr<SandboxManager> sandbox,
                                 OutSender sender, asio::any_io_executor blocking) {
    auto op = handle_lyric_request(std::move(request), std::move(sandbox), std::move(sender),
                                   std::move(blocking));
    co_await std::move(op);
}

}  // namespace

// ---- senders -----------------------------------------------------------------------------------

bool OutSender::send(TunnelMessage message) const {
    if (!queue_) return false;
    Outgoing item;
    item.message = std::move(message);
    return queue_->try_push(std::move(item));
}

bool OutSender::send_text(std::string text) const {
    if (!queue_) return false;
    Outgoing item;
    item.text = std::move(text);
    return queue_->try_push(std::move(item));
}

asio::awaitable<bool> OutSender::send_chunk(TunnelMessage message,
                                            std::shared_ptr<StreamControl> control) const {
    if (!queue_) co_return false;
    QueueStatus room = QueueStatus::Timeout;
    while (room == QueueStatus::Timeout && !control->aborted)
        room = co_await control->window->push_for('c', kLongWait);
    if (room != QueueStatus::Ok || control->aborted) co_return false;
    Outgoing item;
    // Written here, on the stream's own worker, so that encoding the next chunk overlaps
    // with the single writer sending the previous one.
    try {
        item.text = write_tunnel_message_desktop(message);
    } catch (const std::exception&) {
        control->window->try_pop();
        co_return true;  // dropped, as the writer would drop it
    }
    item.ticket = std::make_unique<FlowTicket>(control);
    co_return queue_->try_push(std::move(item));
}

std::optional<std::string> catalogue_message(const std::string& device_id,
                                             const std::vector<ResourceItem>& items) {
    std::string text;
    try {
        TunnelMessage message = TunnelMessage::simple(std::string(tunnel_type::kSyncResources));
        message.device_id = device_id;
        message.payload = resource_items_to_json(items);
        text = write_tunnel_message_desktop(message);
    } catch (const std::exception& e) {
        logger()->warn("⚠️ 资源索引序列化失败: {}", e.what());
        return std::nullopt;
    }
    if (text.size() > kMaxMessageBytes) {
        logger()->warn("⚠️ 资源索引共 {} 项 ({} 字节)，超过隧道单条消息上限 {} 字节，未上报",
                       items.size(), text.size(), kMaxMessageBytes);
        return std::nullopt;
    }
    return text;
}

// ---- the session -------------------------------------------------------------------------------

asio::awaitable<SessionExit> connect_and_serve(const Credentials& credentials, SessionEnv& env) {
    auto address = build_tunnel_address(credentials.server_url, credentials.device_id,
                                        credentials.device_name, credentials.token);
    if (!address) co_return disconnected("服务端地址无效: " + address.error());

    ConnectOptions options;
    options.limit = env.timings.connect_timeout;
    options.extra_ca_file = env.extra_ca_file;
    std::string bearer = "Bearer " + credentials.token;
    if (header_value_allowed(bearer)) options.authorization = std::move(bearer);

    auto strand = asio::make_strand(env.runtime->workers());
    const auto started = Clock::now();
    auto connect_op = asio::co_spawn(strand, ws_connect(strand, *address, std::move(options)),
                                     asio::use_awaitable);
    ConnectOutcome outcome = co_await std::move(connect_op);
    if (outcome.kind == ConnectOutcome::Kind::Timeout) co_return disconnected("WebSocket 连接超时");
    if (outcome.kind == ConnectOutcome::Kind::Failed) {
        const std::string& description = outcome.description;
        if (description.find("401") != std::string::npos ||
            ascii_lower(description).find("unauthorized") != std::string::npos) {
            SessionExit exit;
            exit.kind = SessionExit::Kind::AuthFailed;
            exit.reason = "认证失败: " + description;
            co_return exit;
        }
        co_return disconnected("WebSocket 握手失败: " + description);
    }
    auto conn = outcome.connection;
    const std::uint64_t latency = elapsed_ms(started);

    env.stats->modify([&](TunnelStats& s) {
        s.latency_ms = latency;
        s.reconnect_attempts = 0;
        s.last_heartbeat = platform::local_time_hms();
        s.connected = true;
        s.status = kStatusOnline;
        s.message = "中继隧道已连通";
        s.last_error.clear();
    });
    logger()->info("✅ PC 反向隧道已建立: {} ({}ms)", address->url_without_query, latency);

    const std::uint64_t session = next_session_number();
    auto out = OutQueue::create();
    OutSender sender(out);
    auto read_window = AsyncQueue<char>::create(kReadAhead);
    auto writer_dead = std::make_shared<std::atomic<bool>>(false);

    {
        auto items = env.shared_index->copy();
        if (!items.empty()) {
            if (auto text = catalogue_message(credentials.device_id, items)) sender.send_text(std::move(*text));
        }
    }
    asio::co_spawn(strand, writer_loop(conn, out, env.timings.send_timeout, writer_dead),
                   LogExceptions{"tunnel writer"});
    asio::co_spawn(strand, reader_loop(conn, env.inbox, session, read_window),
                   LogExceptions{"tunnel reader"});

    std::unordered_map<std::string, std::shared_ptr<StreamControl>> streams;
    UploadTable uploads;
    std::optional<Clock::time_point> last_ping;
    auto next_tick = Clock::now() + env.timings.heartbeat;
    auto workers = env.runtime->workers();
    auto blocking = env.runtime->blocking();

    auto connection_lost = [&](std::string reason) {
        if (*writer_dead) return disconnected("心跳发送失败");
        return disconnected(std::move(reason));
    };

    SessionExit exit;
    for (;;) {
        const auto now = Clock::now();
        if (now >= next_tick) {
            next_tick += env.timings.heartbeat;
            last_ping = now;
            if (!sender.send(TunnelMessage::simple(std::string(tunnel_type::kPing)))) {
                exit = disconnected("心跳发送失败");
                break;
            }
            continue;
        }
        TunnelInput input;
        const QueueStatus status = co_await env.inbox->pop_for(input, next_tick - now);
        if (status == QueueStatus::Timeout) continue;
        if (status == QueueStatus::Closed) {
            exit.kind = SessionExit::Kind::Shutdown;
            break;
        }

        if (auto* command = std::get_if<TunnelCommand>(&input.value)) {
            bool done = false;
            std::visit(
                [&](auto& c) {
                    using T = std::decay_t<decltype(c)>;
                    if constexpr (std::is_same_v<T, TunnelCommand::Shutdown>) {
                        exit.kind = SessionExit::Kind::Shutdown;
                        done = true;
                    } else if constexpr (std::is_same_v<T, TunnelCommand::ReconnectNow>) {
                        exit.kind = SessionExit::Kind::Reconnect;
                        done = true;
                    } else if constexpr (std::is_same_v<T, TunnelCommand::UpdateCredentials>) {
                        exit.kind = SessionExit::Kind::UpdateCredentials;
                        exit.credentials = std::move(c.credentials);
                        done = true;
                    } else {
                        env.shared_index->replace(c.items);
                        auto text = catalogue_message(credentials.device_id, c.items);
                        if (!text) return;
                        logger()->info("📤 向中继服务端上报 {} 个本地资源索引...", c.items.size());
                        sender.send_text(std::move(*text));
                    }
                },
                command->value);
            if (done) break;
            continue;
        }

        auto& event = std::get<SessionEvent>(input.value);
        if (event.session != session) continue;  // left over from an earlier session
        if (event.kind == SessionEvent::Kind::StreamDone) {
            auto it = streams.find(event.text);
            if (it != streams.end() && it->second.get() == event.tag) streams.erase(it);
            continue;
        }
        if (event.kind == SessionEvent::Kind::Eof) {
            exit = connection_lost("WebSocket 连接已关闭");
            break;
        }
        if (event.kind == SessionEvent::Kind::Closed) {
            exit = connection_lost("服务端主动关闭隧道");
            break;
        }
        if (event.kind == SessionEvent::Kind::ReadError) {
            exit = connection_lost("隧道读取异常: " + event.text);
            break;
        }

        // A text message.
        read_window->try_pop();
        auto parsed = read_tunnel_message(event.text);
        if (!parsed) {
            logger()->warn("⚠️ 解析隧道 JSON 失败: {}", parsed.error);
            continue;
        }
        TunnelMessage& message = *parsed.message;
        const std::string& type = message.type;
        if (type == tunnel_type::kPong) {
            const std::string hms = platform::local_time_hms();
            std::optional<std::uint64_t> rtt;
            if (last_ping) rtt = elapsed_ms(*last_ping);
            env.stats->modify([&](TunnelStats& s) {
                if (rtt) s.latency_ms = *rtt;
                s.last_heartbeat = hms;
            });
        } else if (type == tunnel_type::kStreamRequest) {
            auto control = std::make_shared<StreamControl>();
            // A repeated id replaces the entry; the older task runs on to its end.
            streams[message.request_id] = control;
            asio::co_spawn(workers,
                           stream_task(std::move(message), env.sandbox, sender, control, blocking,
                                       env.inbox, session),
                           LogExceptions{"tunnel stream"});
        } else if (type == tunnel_type::kStreamAbort) {
            auto it = streams.find(message.request_id);
            if (it != streams.end()) {
                logger()->debug("⏹️ 中止流读取: {}", message.request_id);
                it->second->abort();
                streams.erase(it);
            }
        } else if (type == tunnel_type::kLyricRequest) {
            asio::co_spawn(workers, lyric_task(std::move(message), env.sandbox, sender, blocking),
                           LogExceptions{"tunnel lyric"});
        } else if (type == tunnel_type::kUploadStart) {
            handle_upload_start(message, *env.sandbox, sender, uploads);
        } else if (type == tunnel_type::kUploadChunk) {
            handle_upload_chunk(message, uploads);
        } else if (type == tunnel_type::kUploadEnd) {
            handle_upload_end(message, sender, uploads, *env.upload_counter, *env.last_upload);
        }
    }

    // Teardown: stop the streams, drop what is queued, drop half-received uploads, let go of
    // the connection without a close message.
    for (auto& [id, control] : streams) control->abort();
    streams.clear();
    out->close();
    out->clear();
    uploads.clear();
    read_window->close();
    conn->close();
    co_return exit;
}

}  // namespace larkhome::tunnel
