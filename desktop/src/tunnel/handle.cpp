/*
 * Starts the tunnel supervisor on its own detached thread and gives callers a handle to steer it.
 * Copies of the handle share their state through shared pointers: commands go in through the
 * inbox, while statistics, the upload count and the last upload path come back through objects
 * that the session also holds. The supervisor's end is reported through a flag and a condition
 * variable, because a detached thread can't be joined.
 */
#include "larkhome/common/log.h"
#include "platform/system.h"
#include "tunnel/runtime.h"
#include "tunnel/session.h"
#include "tunnel/tunnel_state.h"

#include <condition_variable>
#include <mutex>

#include <thread>

namespace larkhome::tunnel {

namespace {
constexpr const char* kRunnerThreadName = "lh-tunnel-runner";
}

// Owned jointly by the handles and the runner thread, so the runner can still set the flag after
// the last handle is gone. The flag goes from false to true once.
struct TunnelHandle::Stopped {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// The runner receives the queue itself, not this wrapper. The wrapper's count therefore follows
// the handles alone, and its destructor marks the last one going.
struct TunnelHandle::Sender {
    std::shared_ptr<TunnelInbox> queue;
    explicit Sender(std::shared_ptr<TunnelInbox> q) : queue(std::move(q)) {}
    // The last handle copy is gone: the supervisor sees the queue closed and returns.
    ~Sender() { queue->close(); }
};

Result<TunnelHandle> TunnelHandle::start_with(Credentials credentials,
                                              std::shared_ptr<SandboxManager> sandbox,
                                              std::shared_ptr<SharedIndex> shared_index,
                                              TunnelOptions options) {
    TunnelHandle handle;
    auto inbox = TunnelInbox::create();
    handle.cmd_tx_ = std::make_shared<Sender>(inbox);
    handle.stats_ = std::make_shared<SharedStats>();
    handle.last_upload_ = std::make_shared<LastUploadSlot>();
    handle.upload_counter_ = std::make_shared<UploadCounter>(0);
    handle.stopped_ = std::make_shared<Stopped>();
    try {
        handle.runtime_ = TunnelRuntime::create(4);
    } catch (const std::exception& e) {
        return Error{e.what()};
    }

    SessionEnv env;
    env.sandbox = std::move(sandbox);
    // A null index is replaced by a new one, so the session is given an object in either case.
    env.shared_index = shared_index ? std::move(shared_index) : std::make_shared<SharedIndex>();
    env.stats = handle.stats_;
    env.last_upload = handle.last_upload_;
    env.upload_counter = handle.upload_counter_;
    env.inbox = inbox;
    env.runtime = handle.runtime_;
    env.timings = options.timings;
    env.extra_ca_file = options.extra_ca_file;

    try {
        std::thread runner([credentials = std::move(credentials), env = std::move(env),
                            relay = std::move(options.local_relay), stopped = handle.stopped_]() mutable {
            platform::set_current_thread_name(kRunnerThreadName);
            {
                // The inner block destroys the context, with any coroutine state left in it,
                // before the flag below tells waiters that the tunnel has stopped.
                asio::io_context context;
                asio::co_spawn(
                    context, run_tunnel_supervisor(std::move(credentials), std::move(env), std::move(relay)),
                    LogExceptions{"tunnel supervisor"});
                context.run();
            }
            std::lock_guard lock(stopped->mutex);
            stopped->done = true;
            stopped->cv.notify_all();
        });
        // A std::thread destroyed while still joinable would terminate the process.
        runner.detach();
    } catch (const std::system_error& e) {
        return Error{e.what()};
    }
    return handle;
}

void TunnelHandle::send(TunnelCommand command) const {
    cmd_tx_->queue->try_push(TunnelInput{std::move(command)});
}

void TunnelHandle::reconnect_now() const { send(TunnelCommand{TunnelCommand::ReconnectNow{}}); }

void TunnelHandle::sync_resources(std::vector<ResourceItem> items) const {
    send(TunnelCommand{TunnelCommand::SyncResources{std::move(items)}});
}

void TunnelHandle::update_credentials(Credentials credentials) const {
    send(TunnelCommand{TunnelCommand::UpdateCredentials{std::move(credentials)}});
}

void TunnelHandle::shutdown() const { send(TunnelCommand{TunnelCommand::Shutdown{}}); }

std::optional<std::string> TunnelHandle::take_last_upload_path() const {
    // The exchange empties the slot, so a path is handed out once. An untaken path is overwritten
    // by the next finished upload.
    std::lock_guard lock(last_upload_->mutex);
    return std::exchange(last_upload_->path, std::nullopt);
}

TunnelStats TunnelHandle::get_stats() const { return stats_->get(); }

bool TunnelHandle::wait_stopped(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(stopped_->mutex);
    // Returns at once when already stopped, and false on timeout. It doesn't ask for a stop; that
    // takes shutdown or the release of the last handle.
    return stopped_->cv.wait_for(lock, timeout, [&] { return stopped_->done; });
}

}  // namespace larkhome::tunnel
