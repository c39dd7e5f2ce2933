#pragma once
// One connection to the relay, from the handshake to its end, on the runner thread: it
// connects, starts the socket's reader and writer, then handles one input at a time (the
// heartbeat, the window's commands, the relay's messages) until something ends it.
#include "larkhome/common/tunnel_types.h"
#include "tunnel/out_sender.h"
#include "tunnel/send_queue.h"
#include "tunnel/session.h"
#include "tunnel/stream_gate.h"
#include "tunnel/upload_receiver.h"
#include "tunnel/ws_client.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace larkhome::tunnel {

// The message types on_message acts on; it drops every other one. The tests hold this list
// against the table of types and against on_message.
inline constexpr std::array kDesktopHandledKinds = {
    TunnelKind::Pong,         TunnelKind::StreamRequest, TunnelKind::StreamAbort, TunnelKind::StreamCredit,
    TunnelKind::LyricRequest, TunnelKind::UploadStart,   TunnelKind::UploadChunk, TunnelKind::UploadEnd};

class TunnelSession {
public:
    TunnelSession(const Credentials& credentials, SessionEnv& env);
    TunnelSession(const TunnelSession&) = delete;
    TunnelSession& operator=(const TunnelSession&) = delete;

    // Runs once; the exit says why the session ended.
    asio::awaitable<SessionExit> run();

private:
    using Clock = std::chrono::steady_clock;
    using Ending = std::optional<SessionExit>;

    // The handshake; an ending when it failed.
    asio::awaitable<Ending> connect();
    void report_online(std::uint64_t latency_ms, const std::string& address) const;
    // The stored catalogue, then the writer and reader coroutines.
    void start_io();

    Ending send_ping();
    Ending on_command(TunnelCommand& command);
    Ending on_event(SessionEvent& event);
    void on_message(TunnelMessage message);
    void on_pong();
    // Starts the stream's task, which waits in line for its turn (StreamGate); refused at once
    // when the line is full.
    void start_stream(TunnelMessage request);
    void refuse_stream(const std::string& request_id);
    void abort_stream(const std::string& request_id);
    void credit_stream(const TunnelMessage& message);
    void start_lyric(TunnelMessage request);
    Ending connection_lost(std::string reason) const;
    // Stops the streams, drops what is queued and the unfinished uploads, lets go of the
    // connection without a close message.
    void teardown();

    const Credentials& credentials_;
    SessionEnv& env_;
    // The one worker thread of this session: its socket, writer, streams and lyric tasks all
    // run there, one handler at a time (so it also serves as the connection's strand).
    asio::any_io_executor home_;
    std::shared_ptr<WsConnection> conn_;
    const std::uint64_t number_;
    std::shared_ptr<SendQueue> queue_ = SendQueue::create();
    OutSender sender_{queue_};
    std::shared_ptr<AsyncQueue<char>> read_window_;
    std::shared_ptr<std::atomic<bool>> writer_dead_ = std::make_shared<std::atomic<bool>>(false);
    std::unordered_map<std::string, std::shared_ptr<StreamControl>> streams_;
    std::shared_ptr<StreamGate> gate_;
    bool refusing_streams_ = false;  // the last stream request was refused (and logged)
    UploadReceiver uploads_;
    std::optional<Clock::time_point> last_ping_;
    Clock::time_point next_tick_;
    // When to give free memory back to the system: set as the last stream ends. The streams'
    // read buffers come from their worker's heap among longer-lived blocks, so without this a
    // burst of streams would leave the heap at its peak.
    std::optional<Clock::time_point> release_at_;
    UnhandledTunnelTypes unhandled_;
};

}  // namespace larkhome::tunnel
