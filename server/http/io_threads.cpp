/*
 * Spreads work over several event loops, one thread per loop. NextExecutor hands out the contexts
 * in turn, Run blocks its caller on the first while spawned threads drive the rest, and Stop makes
 * the loops return so that Run can join them.
 */
#include "http/io_threads.h"

#include "http/log_text.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace larkhome::server::http {
namespace {

void RunOne(asio::io_context& io) {
    for (;;) {
        try {
            // Returns once the context is stopped or out of work; after an exception, run() may be
            // called again without restart().
            io.run();
            return;
        } catch (const std::exception& e) {
            spdlog::error("💥 I/O 线程捕获到异常，继续运行: {}", LogText(e.what()));
        } catch (...) {
            spdlog::error("💥 I/O 线程捕获到未知异常，继续运行");
        }
    }
}

}  // namespace

IoThreads::IoThreads(std::size_t count) {
    count = std::max<std::size_t>(1, count);
    contexts_.reserve(count);
    guards_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A hint of one thread lets each context skip locking for work it posts to itself.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        // Without the guard, run() would return at once on a context that has no work yet.
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
}

IoThreads::~IoThreads() = default;

asio::any_io_executor IoThreads::NextExecutor() {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[i]->get_executor();
}

void IoThreads::Run() {
    std::vector<std::thread> others;
    others.reserve(contexts_.size() - 1);
    for (std::size_t i = 1; i < contexts_.size(); ++i)
        others.emplace_back([io = contexts_[i].get()] { RunOne(*io); });
    RunOne(*contexts_.front());
    for (auto& t : others) t.join();
}

void IoThreads::Stop() {
    for (auto& io : contexts_) io->stop();
}

}  // namespace larkhome::server::http
