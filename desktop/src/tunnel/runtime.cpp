#include "tunnel/runtime.h"

#include "larkhome/common/log.h"
#include "platform/system.h"

namespace larkhome::tunnel {

std::shared_ptr<TunnelRuntime> TunnelRuntime::create(std::size_t workers, std::size_t blocking) {
    std::shared_ptr<TunnelRuntime> runtime(new TunnelRuntime());
    runtime->start(workers == 0 ? 1 : workers, blocking);
    return runtime;
}

asio::any_io_executor TunnelRuntime::workers() {
    const std::size_t i = next_worker_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->get_executor();
}

void TunnelRuntime::start(std::size_t workers, std::size_t blocking) {
    // One thread per worker loop: the loop may take the single-thread shortcuts.
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.push_back(std::make_unique<asio::io_context>(1));
        workers_guards_.emplace_back(workers_.back()->get_executor());
    }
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
        for (auto& context : workers_) worker_threads_.emplace_back(body(*context));
        for (std::size_t i = 0; i < blocking; ++i) blocking_threads_.emplace_back(body(blocking_));
    } catch (...) {
        stop_and_join();
        throw;
    }
}

void TunnelRuntime::stop_and_join() {
    workers_guards_.clear();
    blocking_guard_.reset();
    for (auto& context : workers_) context->stop();
    blocking_.stop();
    const auto self = std::this_thread::get_id();
    for (auto* threads : {&worker_threads_, &blocking_threads_}) {
        for (auto& t : *threads) {
            if (!t.joinable()) continue;
            // The last share may be released by one of our own threads: it cannot join itself.
            if (t.get_id() == self)
                t.detach();
            else
                t.join();
        }
    }
}

TunnelRuntime::~TunnelRuntime() { stop_and_join(); }

}  // namespace larkhome::tunnel
