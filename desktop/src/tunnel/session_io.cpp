#include "tunnel/session_io.h"
#include "tunnel/replies.h"

#include "larkhome/common/log.h"

namespace larkhome::tunnel {

namespace {

constexpr auto kLongWait = std::chrono::hours(1);

SessionEvent::Kind event_kind(WsConnection::ReadResult::Kind kind) {
    switch (kind) {
        case WsConnection::ReadResult::Kind::Text: return SessionEvent::Kind::Text;
        case WsConnection::ReadResult::Kind::Eof: return SessionEvent::Kind::Eof;
        case WsConnection::ReadResult::Kind::Closed: return SessionEvent::Kind::Closed;
        default: return SessionEvent::Kind::ReadError;
    }
}

// Writes the text to send for an item into `frame` (its storage is reused from message to
// message); false when the message cannot be written (dropped).
bool write_frame(Outgoing& item, std::string& frame) {
    if (!item.text.empty()) {
        frame = std::move(item.text);
        return true;
    }
    try {
        write_tunnel_message_desktop_to(item.message, frame);
    } catch (const std::exception&) {
        return false;
    }
    // The chunk's bytes are written out: the session's next read goes into them.
    if (item.ticket && item.message.data) item.ticket->give_back(std::move(*item.message.data));
    return true;
}

// A frame buffer grown past this by a large message (the catalogue) is let go afterwards.
constexpr std::size_t kKeptFrameBytes = 256 * 1024;

}  // namespace

asio::awaitable<void> reader_loop(std::shared_ptr<WsConnection> conn, std::shared_ptr<TunnelInbox> inbox,
                                  std::uint64_t session, std::shared_ptr<AsyncQueue<char>> read_window) {
    for (;;) {
        QueueStatus room = QueueStatus::Timeout;
        while (room == QueueStatus::Timeout) room = co_await read_window->push_for('m', kLongWait);
        if (room == QueueStatus::Closed) co_return;
        auto op = conn->read();
        WsConnection::ReadResult result = co_await std::move(op);
        if (result.kind == WsConnection::ReadResult::Kind::Other) {
            read_window->try_pop();
            continue;
        }
        SessionEvent event;
        event.session = session;
        event.kind = event_kind(result.kind);
        event.text = std::move(result.text);
        const bool last = event.kind != SessionEvent::Kind::Text;
        inbox->try_push(TunnelInput{std::move(event)});
        if (last) co_return;
    }
}

asio::awaitable<void> writer_loop(std::shared_ptr<WsConnection> conn, std::shared_ptr<SendQueue> queue,
                                  std::chrono::milliseconds send_timeout,
                                  std::shared_ptr<std::atomic<bool>> writer_dead) {
    std::string frame;  // the text being sent
    for (;;) {
        auto next = co_await queue->next();
        if (!next) break;
        Outgoing item = std::move(*next);
        // Chunks of an aborted stream are not worth the bandwidth any more.
        if (item.ticket) {
            auto control = item.ticket->control();
            if (!control || control->aborted()) continue;
        }
        if (!write_frame(item, frame)) continue;
        auto op = conn->write_text(frame, send_timeout);
        WsConnection::WriteResult result = co_await std::move(op);
        if (frame.capacity() > kKeptFrameBytes) std::string().swap(frame);
        if (result.timed_out) {
            logger()->warn("⚠️ 隧道发送超时 ({}ms)，写入任务结束", send_timeout.count());
            *writer_dead = true;
            break;
        }
    }
    queue->close();
}

}  // namespace larkhome::tunnel
