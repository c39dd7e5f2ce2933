/*
 * Carries one relay connection from the handshake to its end and turns whatever ended it into a
 * SessionExit for the caller. run() connects, queues the stored catalogue, spawns the reader and
 * writer, and then loops over the inbox, waking in between for pings and for giving memory back.
 * The handlers it calls return an empty Ending to go on or a filled one to stop the loop. Stream
 * and lyric work runs in coroutines on the session's worker executor and answers through the send
 * queue, while stream tasks report their end through the inbox. That inbox outlives the session,
 * so events carry a session number.
 */
#include "tunnel/tunnel_session.h"

#include "larkhome/common/allocator.h"
#include "larkhome/common/log.h"
#include "larkhome/common/text.h"
#include "platform/system.h"
#include "tunnel/lyric_request.h"
#include "tunnel/replies.h"
#include "tunnel/runtime.h"
#include "tunnel/session_io.h"
#include "tunnel/stream_request.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace larkhome::tunnel {

namespace {

// How long after its last stream ended a session gives the heap's free memory back: by then
// the writer has sent what the streams left queued.
constexpr auto kReleaseDelay = std::chrono::seconds(1);

// Counts from 1, so a SessionEvent whose number was left at its default of 0 matches no session.
std::uint64_t next_session_number() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

using text::ascii_lower;

// A line break in the value would end the header early, so control characters rule it out, tab
// excepted. Bytes from 0x80 up pass: the loop reads them as unsigned, so they do not count as
// below 0x20.
bool header_value_allowed(const std::string& value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// At least 1: a round trip of 0.4 ms is cut to 0 by the cast and reported as 1, which keeps it
// apart from the 0 that TunnelStats starts with.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
            .count();
    return static_cast<std::uint64_t>(std::max<long long>(1, ms));
}

SessionExit ended(SessionExit::Kind kind, std::string reason = {}) {
    SessionExit exit;
    exit.kind = kind;
    exit.reason = std::move(reason);
    return exit;
}

SessionExit disconnected(std::string reason) {
    return ended(SessionExit::Kind::Disconnected, std::move(reason));
}

// Runs a stream request once its turn has come (so a stream waiting in line holds no file) and
// then tells the session it is finished, so its entry leaves the table (the event names the
// task, so a newer task under the same id keeps its entry).
asio::awaitable<void> stream_task(std::shared_ptr<StreamRequest> request,
                                  std::unique_ptr<StreamGate::Place> place,
                                  std::shared_ptr<TunnelInbox> inbox, SessionEvent done) {
    // The push sits in a destructor so that it also happens when run() throws or the turn is not
    // granted. Without it the entry would stay in streams_ and the table would not count as empty.
    struct Notify {
        std::shared_ptr<TunnelInbox> inbox;
        SessionEvent event;
        ~Notify() { inbox->try_push(TunnelInput{std::move(event)}); }
    } notify{std::move(inbox), std::move(done)};
    if (co_await place->turn()) co_await request->run();
}

}  // namespace

// Both arguments are held by reference for the whole session, so the caller must keep them alive
// until the awaited result is there.
asio::awaitable<SessionExit> connect_and_serve(const Credentials& credentials, SessionEnv& env) {
    TunnelSession session(credentials, env);
    co_return co_await session.run();
}

// Members are built in the order the header declares them, whatever the order here: queue_ and
// sender_ must stay declared ahead of uploads_, which takes sender_.
TunnelSession::TunnelSession(const Credentials& credentials, SessionEnv& env)
    : credentials_(credentials),
      env_(env),
      home_(env.runtime->workers()),
      number_(next_session_number()),
      read_window_(AsyncQueue<char>::create(kReadAhead)),
      gate_(StreamGate::create(env.timings.streams_running, env.timings.streams_waiting)),
      uploads_(*env.sandbox, sender_, *env.upload_counter, *env.last_upload, env.timings) {}

asio::awaitable<SessionExit> TunnelSession::run() {
    if (auto failed = co_await connect()) co_return std::move(*failed);
    start_io();
    next_tick_ = Clock::now() + env_.timings.heartbeat;

    Ending ending;
    while (!ending) {
        const auto now = Clock::now();
        if (now >= next_tick_) {
            ending = send_ping();
            continue;
        }
        // A new stream may have started during the delay. The release is then skipped, and the
        // StreamDone that next leaves the table empty sets a new time.
        if (release_at_ && now >= *release_at_) {
            release_at_.reset();
            if (streams_.empty()) {
                queue_->budget()->drop_spares();
                release_free_memory();
            }
        }
        // Both times lie after now at this point, because a due ping or release was dealt with
        // above, so the wait is always positive.
        const auto wake = release_at_ ? std::min(next_tick_, *release_at_) : next_tick_;
        TunnelInput input;
        const QueueStatus status = co_await env_.inbox->pop_for(input, wake - now);
        if (status == QueueStatus::Timeout) continue;
        // The inbox closes when the last TunnelHandle copy goes, which counts as a shutdown
        // command.
        if (status == QueueStatus::Closed) {
            ending = ended(SessionExit::Kind::Shutdown);
        } else if (auto* command = std::get_if<TunnelCommand>(&input.value)) {
            ending = on_command(*command);
        } else {
            ending = on_event(std::get<SessionEvent>(input.value));
        }
    }
    teardown();
    co_return std::move(*ending);
}

asio::awaitable<TunnelSession::Ending> TunnelSession::connect() {
    auto address = build_tunnel_address(credentials_.server_url, credentials_.device_id,
                                        credentials_.device_name, credentials_.token);
    if (!address) co_return disconnected("服务端地址无效: " + address.error());

    ConnectOptions options;
    options.limit = env_.timings.connect_timeout;
    options.extra_ca_file = env_.extra_ca_file;
    std::string bearer = "Bearer " + credentials_.token;
    // A token with control characters goes without the header instead of failing the connect; the
    // address above was built with the token as well.
    if (header_value_allowed(bearer)) options.authorization = std::move(bearer);

    const auto started = Clock::now();
    // The handshake runs on the worker executor, where the socket stays, while this coroutine
    // resumes on its own executor once it is done.
    auto connect_op =
        asio::co_spawn(home_, ws_connect(home_, *address, std::move(options)), asio::use_awaitable);
    ConnectOutcome outcome = co_await std::move(connect_op);
    if (outcome.kind == ConnectOutcome::Kind::Timeout) co_return disconnected("WebSocket 连接超时");
    if (outcome.kind == ConnectOutcome::Kind::Failed) {
        const std::string& description = outcome.description;
        if (description.find("401") != std::string::npos ||
            ascii_lower(description).find("unauthorized") != std::string::npos) {
            co_return ended(SessionExit::Kind::AuthFailed, "认证失败: " + description);
        }
        co_return disconnected("WebSocket 握手失败: " + description);
    }
    conn_ = outcome.connection;
    report_online(elapsed_ms(started), address->url_without_query);
    co_return std::nullopt;
}

void TunnelSession::report_online(std::uint64_t latency_ms, const std::string& address) const {
    env_.stats->modify([&](TunnelStats& s) {
        s.latency_ms = latency_ms;
        // Cleared as soon as the handshake succeeds, so whoever needs the earlier count for
        // reconnect_pause has to read it before the session starts.
        s.reconnect_attempts = 0;
        s.last_heartbeat = platform::local_time_hms();
        s.connected = true;
        s.status = kStatusOnline;
        s.message = "中继隧道已连通";
        s.last_error.clear();
    });
    logger()->info("✅ PC 反向隧道已建立: {} ({}ms)", address, latency_ms);
}

void TunnelSession::start_io() {
    // Queued before the writer starts, so the catalogue goes in ahead of any ping or reply. An
    // empty list is not announced here, whereas on_command makes no such exception.
    auto items = env_.shared_index->copy();
    if (!items.empty()) {
        if (auto text = catalogue_message(credentials_.device_id, items)) sender_.send_text(std::move(*text));
    }
    asio::co_spawn(home_, writer_loop(conn_, queue_, env_.timings.send_timeout, writer_dead_),
                   LogExceptions{"tunnel writer"});
    asio::co_spawn(home_, reader_loop(conn_, env_.inbox, number_, read_window_),
                   LogExceptions{"tunnel reader"});
}

TunnelSession::Ending TunnelSession::send_ping() {
    last_ping_ = Clock::now();
    // Steps from the planned time, not from now, so the beat does not drift. With a 15 s heartbeat
    // and a loop that gets back only at 40 s, the ticks due at 15 and 30 are sent one after the
    // other and the next falls at 45.
    next_tick_ += env_.timings.heartbeat;
    if (!sender_.send(TunnelMessage::simple(std::string(tunnel_type::kPing))))
        return disconnected("心跳发送失败");
    return std::nullopt;
}

TunnelSession::Ending TunnelSession::on_command(TunnelCommand& command) {
    if (std::holds_alternative<TunnelCommand::Shutdown>(command.value))
        return ended(SessionExit::Kind::Shutdown);
    if (std::holds_alternative<TunnelCommand::ReconnectNow>(command.value))
        return ended(SessionExit::Kind::Reconnect);
    if (auto* update = std::get_if<TunnelCommand::UpdateCredentials>(&command.value)) {
        SessionExit exit = ended(SessionExit::Kind::UpdateCredentials);
        exit.credentials = std::move(update->credentials);
        return exit;
    }
    auto& sync = std::get<TunnelCommand::SyncResources>(command.value);
    // Stored before it is sent: if the connection breaks now, start_io of the next session
    // announces the new list. The items are copied because the message and the log line below
    // still read them.
    env_.shared_index->replace(sync.items);
    if (auto text = catalogue_message(credentials_.device_id, sync.items)) {
        logger()->info("📤 向中继服务端上报 {} 个本地资源索引...", sync.items.size());
        sender_.send_text(std::move(*text));
    }
    return std::nullopt;
}

TunnelSession::Ending TunnelSession::on_event(SessionEvent& event) {
    if (event.session != number_) return std::nullopt;  // left over from an earlier session
    switch (event.kind) {
        case SessionEvent::Kind::StreamDone: {
            auto it = streams_.find(event.text);
            if (it != streams_.end() && it->second.get() == event.tag) streams_.erase(it);
            // An aborted stream left the table earlier, but its task still reports here, so the
            // delay runs from the end of the task and not from the abort. Each further report that
            // finds the table empty moves the time on again.
            if (streams_.empty()) release_at_ = Clock::now() + kReleaseDelay;
            return std::nullopt;
        }
        case SessionEvent::Kind::Eof: return connection_lost("WebSocket 连接已关闭");
        case SessionEvent::Kind::Closed: return connection_lost("服务端主动关闭隧道");
        case SessionEvent::Kind::ReadError: return connection_lost("隧道读取异常: " + event.text);
        case SessionEvent::Kind::Text: break;
    }
    // Done before parsing, so that a message that cannot be read also frees its place in the
    // window shared with the reader.
    read_window_->try_pop();
    auto parsed = read_tunnel_message(event.text);
    if (!parsed) {
        logger()->warn("⚠️ 解析隧道 JSON 失败: {}", log_text(parsed.error));
        return std::nullopt;
    }
    on_message(std::move(*parsed.message));
    return std::nullopt;
}

// Every kind needs its case below: a type added to the table fails to build until the desktop
// decides what to do with it.
#pragma GCC diagnostic error "-Wswitch"

void TunnelSession::on_message(TunnelMessage message) {
    const auto kind = find_tunnel_kind(message.type);
    if (!kind) {
        unhandled_.note(*logger(), message.type);
        return;
    }
    // Leave out a default case: it would silence -Wswitch, and a new kind would then build without
    // a decision.
    switch (*kind) {
        case TunnelKind::Pong: on_pong(); break;
        case TunnelKind::StreamRequest: start_stream(std::move(message)); break;
        case TunnelKind::StreamAbort: abort_stream(message.request_id); break;
        case TunnelKind::StreamCredit: credit_stream(message); break;
        case TunnelKind::LyricRequest: start_lyric(std::move(message)); break;
        case TunnelKind::UploadStart: uploads_.start(message); break;
        case TunnelKind::UploadChunk: uploads_.chunk(message); break;
        case TunnelKind::UploadEnd: uploads_.end(message); break;
        // The desktop's own messages: a relay has no reason to send them, so they go as unknown ones do.
        case TunnelKind::Ping:
        case TunnelKind::SyncResources:
        case TunnelKind::StreamData:
        case TunnelKind::StreamEnd:
        case TunnelKind::StreamError:
        case TunnelKind::LyricResponse:
        case TunnelKind::UploadAck:
        case TunnelKind::UploadError: unhandled_.note(*logger(), message.type); break;
    }
}

void TunnelSession::on_pong() {
    const std::string hms = platform::local_time_hms();
    std::optional<std::uint64_t> rtt;
    // Timed from the latest ping. Before the first one there is nothing to measure, and the
    // handshake's latency stays in place.
    if (last_ping_) rtt = elapsed_ms(*last_ping_);
    env_.stats->modify([&](TunnelStats& s) {
        if (rtt) s.latency_ms = *rtt;
        s.last_heartbeat = hms;
    });
}

void TunnelSession::start_stream(TunnelMessage request) {
    auto control = std::make_shared<StreamControl>();
    auto place = gate_->join(control->turn());
    if (!place) return refuse_stream(request.request_id);
    refusing_streams_ = false;
    control->credit().allow(request.total_size);  // none from a relay that sets no limit
    // A repeated id replaces the entry; the older task runs on to its end.
    streams_[request.request_id] = control;
    // Filled in before the request is moved into the task below, as it needs the id. The tag is
    // compared as an address and not followed.
    SessionEvent done;
    done.session = number_;
    done.kind = SessionEvent::Kind::StreamDone;
    done.text = request.request_id;
    done.tag = control.get();
    auto task = std::make_shared<StreamRequest>(std::move(request), env_.sandbox, sender_, control,
                                                env_.runtime->blocking());
    asio::co_spawn(home_, stream_task(std::move(task), std::move(place), env_.inbox, std::move(done)),
                   LogExceptions{"tunnel stream"});
}

void TunnelSession::refuse_stream(const std::string& request_id) {
    const std::size_t waiting = env_.timings.streams_waiting;
    // One line per run of refusals: a flood of requests does not flood the log.
    if (!std::exchange(refusing_streams_, true))
        logger()->warn("⚠️ 等待中的流读取已达 {} 个，拒绝新的请求: {}", waiting, log_text(request_id));
    TunnelMessage error = reply(tunnel_type::kStreamError, request_id);
    error.payload =
        error_payload("电脑端正忙：等待中的流读取已达 " + std::to_string(waiting) + " 个，请稍后重试");
    sender_.send(std::move(error));
}

void TunnelSession::abort_stream(const std::string& request_id) {
    auto it = streams_.find(request_id);
    if (it == streams_.end()) return;
    logger()->debug("⏹️ 中止流读取: {}", log_text(request_id));
    it->second->abort();
    // Removed at once, so later credit for this id finds nothing. The task's own StreamDone then
    // finds no entry, or a newer one with another tag, and leaves it alone.
    streams_.erase(it);
}

void TunnelSession::credit_stream(const TunnelMessage& message) {
    auto it = streams_.find(message.request_id);
    // The amount travels in total_size, the field that also sets the opening credit in
    // start_stream. Credit for a stream that has ended is ignored.
    if (it != streams_.end()) it->second->credit().allow(message.total_size);
}

// Takes no place in the gate and no entry in streams_, so neither an abort message nor teardown
// stops it; teardown closes the queue it answers through.
void TunnelSession::start_lyric(TunnelMessage request) {
    asio::co_spawn(home_,
                   handle_lyric_request(std::move(request), env_.sandbox, sender_, env_.runtime->blocking()),
                   LogExceptions{"tunnel lyric"});
}

TunnelSession::Ending TunnelSession::connection_lost(std::string reason) const {
    // When the writer has failed, the reader's error may be a mere consequence, so the send
    // failure is given as the reason. The flag is atomic because the writer runs on the worker
    // executor.
    if (*writer_dead_) return disconnected("心跳发送失败");
    return disconnected(std::move(reason));
}

void TunnelSession::teardown() {
    // Abort comes before the clear, since the table is how the session reaches the controls. Tasks
    // may still be winding down after this; their StreamDone carries this session's number, so a
    // later session drops it.
    for (auto& [id, control] : streams_) control->abort();
    streams_.clear();
    gate_->close();
    queue_->close();
    uploads_.clear();
    read_window_->close();
    if (conn_) conn_->close();
}

}  // namespace larkhome::tunnel
