#pragma once
// The two coroutines that own a session's socket: the reader, which hands messages to the
// runner thread's inbox, and the one writer, which sends what the SendQueue gives it.
#include "larkhome/common/asio.h"
#include "tunnel/send_queue.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/ws_client.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace larkhome::tunnel {

// Messages read from the socket but not yet handled by the session.
inline constexpr std::size_t kReadAhead = 8;

// Reads messages and posts them to `inbox` as events of `session`. At most kReadAhead wait
// there unhandled (each holds a token of `read_window`, returned by the session): a slow disk
// while writing an upload slows the relay down, not our memory. Ends after the connection's
// last event or when `read_window` is closed.
asio::awaitable<void> reader_loop(std::shared_ptr<WsConnection> conn, std::shared_ptr<TunnelInbox> inbox,
                                  std::uint64_t session, std::shared_ptr<AsyncQueue<char>> read_window);

// The only writer of the socket: writes each message to text as it sends it. Ends when the
// queue is closed, or when one send misses its time limit (then `writer_dead` is set and the
// queue closed behind it).
asio::awaitable<void> writer_loop(std::shared_ptr<WsConnection> conn, std::shared_ptr<SendQueue> queue,
                                  std::chrono::milliseconds send_timeout,
                                  std::shared_ptr<std::atomic<bool>> writer_dead);

}  // namespace larkhome::tunnel
