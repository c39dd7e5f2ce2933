#pragma once
// The audio thread "lh-audio-engine": its command queue, its own values and the steps of its
// loop. Only audio_engine.cpp, track_loader.cpp and the engine's tests include this.

#include "audio/audio_engine.h"
#include "audio/output.h"
#include "audio/play_order.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace larkhome::audio {

// The snapshot behind its lock, shared by the handle and the audio thread.
struct SharedSnapshot {
    std::mutex mu;
    AudioSnapshot value;
};
using SharedState = std::shared_ptr<SharedSnapshot>;

// Unbounded first-in-first-out command queue with one receiver. It reports
// when every sender is gone; sends after the receiver is gone are dropped.
class CommandQueue {
public:
    enum class Recv { Command, Timeout, Disconnected };

    void send(AudioCommand cmd);
    // Waits up to `timeout` for a command. Waiting commands are delivered
    // before a disconnect is reported.
    Recv recv_timeout(AudioCommand* out, std::chrono::milliseconds timeout);
    // A command that is already waiting, without waiting.
    bool try_recv(AudioCommand* out);
    void close_senders();
    void close_receiver();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<AudioCommand> items_;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
};

// The audio thread's own values, never shared.
struct AudioWorker {
    AudioEngineOptions options;
    SharedState state;
    std::unique_ptr<OutputStream> output_stream;
    std::unique_ptr<Sink> sink;
    bool track_active = false;
};

// The audio thread's parts.
void audio_worker_loop(std::shared_ptr<CommandQueue> rx, AudioWorker& worker);
void process_command(AudioCommand cmd, AudioWorker& worker);
void perform_seek(AudioWorker& worker, double secs);
void progress_step(AudioWorker& worker);
// Loads and starts the track at current_index (track_loader.cpp).
void load_and_play_current(AudioWorker& worker);

}  // namespace larkhome::audio
