#pragma once
// The tunnel's inside: the locked status record the supervisor and sessions write, the upload
// slot, the runner thread's inbox and the reconnect pause rules. Not for the window.
#include "larkhome/common/async_queue.h"
#include "tunnel/tunnel.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace larkhome::tunnel {

// The status record with its lock. Readers always take complete copies, and every change is
// made in one modify() call, so a reader never sees half of an update.
class SharedStats {
public:
    TunnelStats get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    template <class F>
    void modify(F&& f) {
        std::lock_guard lock(mutex_);
        f(value_);
    }

private:
    mutable std::mutex mutex_;
    TunnelStats value_;
};

// Sets the connected flag, status word, message and last error; leaves the rest alone.
void update_stats(SharedStats& stats, bool connected, const char* status, std::string message,
                  std::string last_error);

// Path of the most recently finished relayed upload.
struct LastUploadSlot {
    std::mutex mutex;
    std::optional<std::string> path;
};

// What the session's own helpers (socket reader, stream tasks) report to the runner thread.
struct SessionEvent {
    enum class Kind { Text, Eof, Closed, ReadError, StreamDone };
    std::uint64_t session = 0;
    Kind kind = Kind::Text;
    std::string text;           // message text, or error description
    const void* tag = nullptr;  // StreamDone: identity of the finished task
};

// The runner thread's one inbox: commands from the window and events of the current session.
// Events of an earlier session are recognised by their session number and dropped.
struct TunnelInput {
    std::variant<TunnelCommand, SessionEvent> value;
};
using TunnelInbox = AsyncQueue<TunnelInput>;

// Pause before the next attempt: long when more than three failures preceded the session
// (`attempts_before` is the count read before it) or when a loopback relay refused or timed out.
std::chrono::milliseconds reconnect_pause(const TunnelTimings& timings, std::uint32_t attempts_before,
                                          bool long_pause);

// True when a failure text says that the relay refused the connection or did not answer.
bool is_refused_or_timeout(const std::string& reason);

}  // namespace larkhome::tunnel
