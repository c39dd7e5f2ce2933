/*
 * Plays audio on one detached thread that owns the output stream and sink, while other threads
 * hold only handles. Handle calls put commands in a mutex-guarded queue and return without waiting
 * for the result. The worker applies them in order and, between waits, follows the playing track
 * and moves on when it ends. Results go into a shared snapshot under its own mutex, with a
 * revision that rises on changes so that readers can poll cheaply. Dropping the last handle closes
 * the queue, which ends the thread.
 */
#include "audio/audio_worker.h"

#include "larkhome/common/log.h"
#include "platform/system.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace larkhome::audio {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static auto l = log::target("larkhome_tovu::audio");
    return l;
}

std::uint64_t seed_of(const AudioWorker& w) { return w.options.seed ? w.options.seed() : clock_seed(); }

// Muting leaves the stored volume alone, so unmuting can bring it back.
float effective_volume(const AudioSnapshot& s) { return s.muted ? 0.0f : s.volume; }

}  // namespace

// ---- command queue ---------------------------------------------------------

void CommandQueue::send(AudioCommand cmd) {
    {
        std::lock_guard lock(mu_);
        // Once the worker has stopped nobody would drain the queue, so later commands are dropped.
        if (receiver_gone_) return;
        items_.push_back(std::move(cmd));
    }
    // Notified after the lock is released, so the woken worker does not run straight into a held
    // mutex.
    cv_.notify_one();
}

CommandQueue::Recv CommandQueue::recv_timeout(AudioCommand* out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The condition is checked again on each wake-up, so a spurious one does not end the wait
    // early.
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || senders_gone_; });
    // Commands come before disconnection: what was queued before the last handle went away is
    // still delivered, and Disconnected is returned only for an empty queue.
    if (!items_.empty()) {
        *out = std::move(items_.front());
        items_.pop_front();
        return Recv::Command;
    }
    return senders_gone_ ? Recv::Disconnected : Recv::Timeout;
}

bool CommandQueue::try_recv(AudioCommand* out) {
    std::lock_guard lock(mu_);
    if (items_.empty()) return false;
    *out = std::move(items_.front());
    items_.pop_front();
    return true;
}

void CommandQueue::close_senders() {
    {
        std::lock_guard lock(mu_);
        // Set under the mutex, so a worker that has just checked its condition cannot miss the
        // notification and sleep on.
        senders_gone_ = true;
    }
    cv_.notify_all();
}

void CommandQueue::close_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    items_.clear();
}

// ---- handle ----------------------------------------------------------------

// The sending side: when the last handle copy drops it, the audio thread
// learns that no sender is left.
struct AudioEngineHandle::Sender {
    explicit Sender(std::shared_ptr<CommandQueue> q) : queue(std::move(q)) {}
    // A copy's destructor would close the queue while the other Sender is still in use, so handles
    // share one through a shared_ptr.
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { queue->close_senders(); }
    std::shared_ptr<CommandQueue> queue;
};

AudioEngineHandle AudioEngineHandle::start() { return start(AudioEngineOptions{}); }

AudioEngineHandle AudioEngineHandle::start(AudioEngineOptions options) {
    auto queue = std::make_shared<CommandQueue>();
    auto state = std::make_shared<SharedSnapshot>();
    if (!options.output) options.output = make_sdl_output();
    try {
        // The thread holds its own shared pointers to the queue and snapshot, so both outlive the
        // handles. It is detached, so nothing waits for it to finish.
        std::thread([queue, state, options = std::move(options)]() mutable {
            platform::set_current_thread_name("lh-audio-engine");
            AudioWorker worker{std::move(options), state, nullptr, nullptr, false};
            audio_worker_loop(queue, worker);
        }).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn audio worker thread");
    }
    // The Sender is made only once the thread runs; its destruction is the signal that stops the
    // loop.
    return AudioEngineHandle(std::make_shared<Sender>(queue), state);
}

void AudioEngineHandle::send(AudioCommand::Variant v) const {
    cmd_tx_->queue->send(AudioCommand{std::move(v)});
}

void AudioEngineHandle::play_queue(std::vector<ResourceItem> items, std::size_t start_index) const {
    send(AudioCommand::PlayQueue{std::move(items), start_index});
}
void AudioEngineHandle::play_index(std::size_t index) const { send(AudioCommand::PlayIndex{index}); }
void AudioEngineHandle::toggle_play_pause() const { send(AudioCommand::TogglePlayPause{}); }
void AudioEngineHandle::next() const { send(AudioCommand::Next{}); }
void AudioEngineHandle::prev() const { send(AudioCommand::Prev{}); }
void AudioEngineHandle::seek_to(double secs) const { send(AudioCommand::SeekTo{secs}); }
void AudioEngineHandle::seek_relative(double secs) const { send(AudioCommand::SeekRelative{secs}); }
void AudioEngineHandle::set_volume(float volume) const {
    if (!std::isfinite(volume)) return;  // a volume that is no number changes nothing
    send(AudioCommand::SetVolume{std::clamp(volume, 0.0f, 1.0f)});
}
void AudioEngineHandle::adjust_volume(float step) const { send(AudioCommand::AdjustVolume{step}); }
void AudioEngineHandle::toggle_mute() const { send(AudioCommand::ToggleMute{}); }
void AudioEngineHandle::toggle_shuffle() const { send(AudioCommand::ToggleShuffle{}); }
void AudioEngineHandle::toggle_loop() const { send(AudioCommand::ToggleLoop{}); }

// Copies the whole snapshot, queue included, under the lock. Comparing `revision()` first saves
// that copy when nothing has changed.
AudioSnapshot AudioEngineHandle::snapshot() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
}

std::uint64_t AudioEngineHandle::revision() const {
    std::lock_guard lock(state_->mu);
    return state_->value.revision;
}

// ---- audio thread ----------------------------------------------------------

void perform_seek(AudioWorker& w, double secs) {
    if (!w.sink || w.sink->empty()) return;
    // NaN, infinite and negative targets all become the start of the track.
    if (!std::isfinite(secs) || secs < 0) secs = 0;
    {
        std::lock_guard lock(w.state->mu);
        double d = w.state->value.duration_secs;
        // The end limits the target only when the duration is known: 200 in a track of 180 seconds
        // becomes 180, but with duration 0 it stays 200.
        if (d > 0 && secs > d) secs = d;
    }
    // The snapshot lock is not held during the seek, so readers are not blocked by it. On failure
    // the old position and revision stay.
    if (auto done = w.sink->try_seek(secs); !done) {
        logger()->warn("⚠️ 音频定位失败: {}", done.error());
        return;
    }
    std::lock_guard lock(w.state->mu);
    w.state->value.position_secs = secs;
    ++w.state->value.revision;
}

namespace {

// Has one overload per command type, chosen by std::visit, and runs on the audio thread. Handlers
// that load a track or seek close the lock's scope first, since that work follows the snapshot
// change and perform_seek takes the same mutex itself.
struct CommandVisitor {
    AudioWorker& w;

    void operator()(AudioCommand::PlayQueue& c) {
        // An empty list is ignored and leaves the current queue playing. It also keeps `size() -
        // 1` below from wrapping around.
        if (c.items.empty()) return;
        {
            std::lock_guard lock(w.state->mu);
            auto& s = w.state->value;
            s.queue = std::move(c.items);
            // A start past the end picks the last item: 9 in a queue of 4 becomes 3. The size is
            // read after the move, so it is that of the new queue.
            s.current_index = std::min(c.start, s.queue.size() - 1);
            ++s.revision;
        }
        load_and_play_current(w);
    }
    void operator()(AudioCommand::PlayIndex& c) {
        {
            std::lock_guard lock(w.state->mu);
            auto& s = w.state->value;
            if (c.index >= s.queue.size()) return;
            s.current_index = c.index;
            ++s.revision;
        }
        load_and_play_current(w);
    }
    void operator()(AudioCommand::TogglePlayPause&) {
        if (!w.sink) return;
        if (!w.sink->empty()) {
            std::lock_guard lock(w.state->mu);
            auto& s = w.state->value;
            if (w.sink->is_paused()) {
                w.sink->play();
                s.is_playing = true;
                // Lets progress_step follow the resumed track and notice its end.
                w.track_active = true;
            } else {
                w.sink->pause();
                s.is_playing = false;
            }
            ++s.revision;
            return;
        }
        // The sink is empty here, so there is nothing to resume; the current queue entry, if there
        // is one, is loaded from the beginning.
        bool has_current;
        {
            std::lock_guard lock(w.state->mu);
            has_current = w.state->value.current_index.has_value();
        }
        if (has_current) load_and_play_current(w);
    }
    void step(bool forward) {
        {
            std::lock_guard lock(w.state->mu);
            auto& s = w.state->value;
            std::size_t n = s.queue.size();
            if (n == 0) return;
            std::size_t c = current_position(s);
            std::uint64_t seed = seed_of(w);
            s.current_index = forward ? next_index(n, c, s.shuffle, seed) : prev_index(n, c, s.shuffle, seed);
            ++s.revision;
        }
        load_and_play_current(w);
    }
    void operator()(AudioCommand::Next&) { step(true); }
    void operator()(AudioCommand::Prev&) { step(false); }
    void operator()(AudioCommand::SeekTo& c) { perform_seek(w, c.secs); }
    void operator()(AudioCommand::SeekRelative& c) {
        double target;
        {
            std::lock_guard lock(w.state->mu);
            const auto& s = w.state->value;
            // The sink's own position is fresher than the snapshot's, which progress_step updates
            // only once per round of the loop.
            double base = (w.sink && !w.sink->empty()) ? w.sink->position() : s.position_secs;
            if (!std::isfinite(c.secs)) {
                target = 0;  // an offset that is no number seeks to the start
            } else {
                target = base + c.secs;
                if (target < 0) target = 0;
                // An unknown duration sets no upper limit. At 170 of 180 seconds, +30 gives 180;
                // at 5 seconds, -15 gives 0.
                double limit = s.duration_secs > 0 ? s.duration_secs : std::numeric_limits<double>::max();
                target = std::min(target, limit);
            }
        }
        perform_seek(w, target);
    }
    void operator()(AudioCommand::SetVolume& c) {
        if (!std::isfinite(c.volume)) return;
        std::lock_guard lock(w.state->mu);
        auto& s = w.state->value;
        float v = std::clamp(c.volume, 0.0f, 1.0f);
        s.volume = v;
        // A volume above zero also unmutes, while zero leaves the mute flag as it was.
        if (v > 0) s.muted = false;
        if (w.sink) w.sink->set_volume(effective_volume(s));
        ++s.revision;
    }
    void operator()(AudioCommand::AdjustVolume& c) {
        if (!std::isfinite(c.step)) return;
        std::lock_guard lock(w.state->mu);
        auto& s = w.state->value;
        // Steps start from what is heard: muted at 0.8, a step of +0.05 gives 0.05 and not 0.85.
        float base = s.muted ? 0.0f : s.volume;
        // Rounding to hundredths keeps float errors from adding up over many small steps.
        float v = std::round((base + c.step) * 100.0f) / 100.0f;
        v = std::clamp(v, 0.0f, 1.0f);
        s.volume = v;
        s.muted = v <= 0;
        if (w.sink) w.sink->set_volume(effective_volume(s));
        ++s.revision;
    }
    void operator()(AudioCommand::ToggleMute&) {
        std::lock_guard lock(w.state->mu);
        auto& s = w.state->value;
        s.muted = !s.muted;
        // Unmuting at volume zero would still be silent, so the default volume is used instead.
        if (!s.muted && s.volume <= 0) s.volume = kDefaultVolume;
        if (w.sink) w.sink->set_volume(effective_volume(s));
        ++s.revision;
    }
    void operator()(AudioCommand::ToggleShuffle&) {
        std::lock_guard lock(w.state->mu);
        w.state->value.shuffle = !w.state->value.shuffle;
        ++w.state->value.revision;
    }
    void operator()(AudioCommand::ToggleLoop&) {
        std::lock_guard lock(w.state->mu);
        w.state->value.repeat_one = !w.state->value.repeat_one;
        ++w.state->value.revision;
    }
};

}  // namespace

void process_command(AudioCommand cmd, AudioWorker& worker) { std::visit(CommandVisitor{worker}, cmd.value); }

void progress_step(AudioWorker& w) {
    // Without an active track there is no end to notice, so an idle worker changes nothing here.
    if (!w.sink || !w.track_active) return;
    if (!w.sink->empty()) {
        if (w.sink->is_paused()) return;
        std::lock_guard lock(w.state->mu);
        w.state->value.position_secs = w.sink->position();
        ++w.state->value.revision;
        return;
    }
    // Cleared before the next load, so unless something sets it again, later rounds return at the
    // top and do not advance through the queue.
    w.track_active = false;
    {
        std::lock_guard lock(w.state->mu);
        auto& s = w.state->value;
        if (s.queue.empty()) {
            s.is_playing = false;
            s.position_secs = 0;
            ++s.revision;
            return;
        }
        s.current_index =
            auto_advance_index(s.queue.size(), current_position(s), s.repeat_one, s.shuffle, seed_of(w));
        ++s.revision;
    }
    load_and_play_current(w);
}

namespace {

// An exception leaving the detached thread's function would terminate the whole program. It is
// logged here instead, and the worker goes on with its next step.
template <typename F>
void guarded(const char* what, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        logger()->warn("⚠️ 音频线程处理{}时出错: {}", what, e.what());
    } catch (...) {
        logger()->warn("⚠️ 音频线程处理{}时出错", what);
    }
}

}  // namespace

void audio_worker_loop(std::shared_ptr<CommandQueue> rx, AudioWorker& w) {
    guarded("输出设备", [&] {
        auto stream = w.options.output->open_default();
        if (stream) w.output_stream = std::move(*stream);
        // A failed stream passes its error on as the sink's result, so the one check below covers
        // both failures. Without a sink the loop still starts and takes commands.
        auto sink =
            stream ? w.output_stream->create_sink() : Result<std::unique_ptr<Sink>>(Error{stream.error()});
        if (sink) w.sink = std::move(*sink);
        if (!sink) {
            logger()->warn("⚠️ 初始化系统音频输出设备失败，将在播放时重试");
            logger()->debug("audio output: {}", sink.error());
        }
    });
    for (;;) {
        AudioCommand cmd{AudioCommand::ToggleLoop{}};  // overwritten by a received command
        // The timeout sets the pace of progress updates while no commands arrive.
        auto got = rx->recv_timeout(&cmd, w.options.command_wait);
        if (got == CommandQueue::Recv::Disconnected) break;
        if (got == CommandQueue::Recv::Command) {
            guarded("命令", [&] { process_command(std::move(cmd), w); });
            // Drains a burst of commands before progress is looked at, so progress_step runs once
            // on the final state and not after each command.
            AudioCommand more{AudioCommand::ToggleLoop{}};
            while (rx->try_recv(&more)) guarded("命令", [&] { process_command(std::move(more), w); });
        }
        guarded("播放进度", [&] { progress_step(w); });
    }
    // From here on sends are dropped. The sink is released before the stream that created it.
    rx->close_receiver();
    w.sink.reset();
    w.output_stream.reset();
}

}  // namespace larkhome::audio
