#pragma once
// The relay's I/O threads: one io_context per thread, each connection living
// on one of them for its whole life. A connection's reads, writes, timers and
// coroutine then stay on one thread and never wake another to continue;
// only work that really crosses connections (a tunnel's chunk for a phone's
// request) is posted over. With one shared io_context, every completion could
// land on any thread, and a relayed chunk paid several thread switches.
#include "larkhome/common/asio.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace larkhome::server::http {

class IoThreads {
public:
    // `count` threads (at least one); none runs before Run().
    explicit IoThreads(std::size_t count);
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    // The first context: the acceptor, signals and the stop sequence live here.
    asio::io_context& main() { return *contexts_.front(); }
    // The context for a new connection, taking turns; any thread.
    asio::any_io_executor NextExecutor();
    [[nodiscard]] std::size_t size() const { return contexts_.size(); }

    // Runs every context, one thread each (the caller's thread runs the first),
    // until Stop(). An exception escaping a handler is logged and the thread
    // goes on serving.
    void Run();
    // Any thread, never blocks: every Run() thread returns soon after.
    void Stop();

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace larkhome::server::http
