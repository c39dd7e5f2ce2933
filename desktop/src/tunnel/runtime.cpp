#include "tunnel/runtime.h"

#include "larkhome/common/log.h"
#include "platform/system.h"

namespace larkhome::tunnel {

std::shared_ptr<TunnelRuntime> TunnelRuntime::create(std::size_t workers, std::size_t blocking) {
    std::shared_ptr<TunnelRuntime> runtime(new TunnelRuntime());
    runtime->start(workers, blocking);
    return runtime;
}

void TunnelRuntime::start(std::size_t workers, std::size_t blocking) {
    workers_guard_.emplace(workers_.get_executor());
    blocking_guard_.emplace(blocking_.get_executor());
    auto body = [](asio::io_context& context) {
        return [&context] {
            platform::set_current_thread_name(kWorkerThreadName);
            for (;;) {
                try {
                    context.run();
                    return;
                } catch (const std::exception& e) {
                    // A task that let an exception escape must not take the thread down.
                    spdlog::error("tunnel runtime task failed: {}", e.what());
                }
            }
        };
    };
    try {
        for (std::size_t i = 0; i < workers; ++i) worker_threads_.emplace_back(body(workers_));
        for (std::size_t i = 0; i < blocking; ++i) blocking_threads_.emplace_back(body(blocking_));
    } catch (...) {
        workers_guard_.reset();
        blocking_guard_.reset();
        workers_.stop();
        blocking_.stop();
        for (auto& t : worker_threads_) t.join();
        for (auto& t : blocking_threads_) t.join();
        throw;
    }
}

TunnelRuntime::~TunnelRuntime() {
    workers_guard_.reset();
    blocking_guard_.reset();
    workers_.stop();
    blocking_.stop();
    const auto self = std::this_thread::get_id();
    for (auto* threads : {&worker_threads_, &blocking_threads_}) {
        for (auto& t : *threads) {
            if (!t.joinable()) continue;
            // The last share may be released by one of our own threads: it cannot join itself.
            if (t.get_id() == self) t.detach();
            else t.join();
        }
    }
}

}  // namespace larkhome::tunnel
