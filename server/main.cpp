// larkhome-server: the relay server.
#include "config.h"
#include "http/io_threads.h"
#include "http/server.h"
#include "larkhome/common/allocator.h"
#include "larkhome/common/asio.h"
#include "larkhome/common/log.h"
#include "larkhome/common/open_files.h"
#include "memory_trim.h"
#include "relay.h"
#include "routes.h"
#include "tunnel/broker.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include <sys/prctl.h>
#include <unistd.h>

using namespace larkhome;
using namespace larkhome::server;

namespace {

asio::awaitable<void> Pause(asio::io_context& io) {
    asio::steady_timer tick(io, std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::use_awaitable);
}

// SIGTERM/SIGINT: stop accepting; let the requests in flight finish within the
// grace time (a relayed download still needs its desktop); then close the
// tunnels with a close frame (the desktops reconnect later), cut whatever is
// left and stop the I/O threads. A second signal stops at once.
asio::awaitable<void> StopGracefully(http::IoThreads& threads, http::Server& server, tunnel::Broker& broker,
                                     std::chrono::milliseconds grace) {
    asio::io_context& io = threads.main();
    using clock = std::chrono::steady_clock;
    spdlog::info("🛑 收到停止信号，正在关闭服务端...");
    server.StopAccepting();
    const auto cut_at = clock::now() + grace;
    while (server.ConnectionCount(/*with_taken_over=*/false) > 0 && clock::now() < cut_at) co_await Pause(io);
    broker.CloseAll();
    const auto tunnels_by =
        std::min(cut_at, clock::now() + std::chrono::seconds(2)) + std::chrono::seconds(1);
    auto open = [&] { return server.ConnectionCount() + broker.TunnelCount(); };
    while (open() > 0 && clock::now() < tunnels_by) co_await Pause(io);
    if (const std::size_t left = open(); left > 0) {
        spdlog::warn("⚠️ 仍有 {} 个连接未结束，强制关闭", left);
        server.CloseAll();
        broker.CloseAllNow();
        const auto hard = clock::now() + std::chrono::seconds(1);
        while (open() > 0 && clock::now() < hard) co_await Pause(io);
    }
    threads.Stop();
}

// Every 2 s: once a burst of work has ended, the allocator's free memory goes
// back to the system (on the blocking pool: the trim walks every heap).
asio::awaitable<void> TrimAfterBursts(asio::io_context& io, http::Server& server, Relay& relay) {
    TrimWatch watch;
    asio::steady_timer tick(io);
    for (;;) {
        tick.expires_after(std::chrono::seconds(2));
        co_await tick.async_wait(asio::use_awaitable);
        const tunnel::Broker& broker = relay.broker();
        RelayActivity now;
        now.released = broker.reply_budget().released() + broker.large_messages().released();
        now.held = broker.reply_budget().used() + broker.large_messages().used();
        now.connections = server.ConnectionCount() + broker.TunnelCount();
        now.resident = ResidentBytes();
        if (!watch.Due(now)) continue;
        co_await relay.Try([] { release_free_memory(); });
        watch.Trimmed(ResidentBytes());
    }
}

// A relay started by a desktop program ends with it, however that program ends (a crash or
// SIGKILL included): the kernel sends SIGTERM, the graceful stop, when it is gone. A program
// that ended before the request was made has left this process to another parent already.
bool FollowsItsParent(std::uint64_t parent_pid) {
    if (parent_pid == 0) return true;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    return static_cast<std::uint64_t>(::getppid()) == parent_pid;
}

}  // namespace

int main() {
    log::init_server_logging();
    // Every connection costs a descriptor.
    spdlog::debug("open-file limit: {}", raise_open_file_limit());
    TuneRelayAllocator();
    const unsigned io_thread_count = RelayIoThreads();
    // The only place the environment is read.
    const RelayConfig config = ConfigFromEnvironment();
    if (!FollowsItsParent(config.parent_pid)) {
        spdlog::info("👋 启动本服务端的桌面端已退出，服务端不再启动");
        return 0;
    }

    spdlog::info("🚀 Larkhome 服务端正在启动...");

    std::unique_ptr<Relay> relay;
    try {
        relay = std::make_unique<Relay>(config);
    } catch (const std::exception& e) {
        spdlog::error("❌ 数据库连接失败: {}", e.what());
        return 1;
    }

    http::IoThreads threads(io_thread_count);
    asio::io_context& io = threads.main();
    http::ServerOptions options;
    options.connection_executor = [&threads] { return threads.NextExecutor(); };
    options.read_timeout = config.limits.read_timeout;
    options.write_timeout = config.limits.write_timeout;
    options.max_connections_per_address = config.limits.max_connections_per_address;
    options.max_connections_per_account = config.limits.max_connections_per_account;
    options.trusted_proxies = config.limits.trusted_proxies;
    for (const auto& entry : config.limits.unreadable_proxies)
        spdlog::warn("⚠️ TRUSTED_PROXIES 中无法识别的地址已忽略: {}", entry);
    for (const auto& network : config.limits.wide_proxies)
        spdlog::warn("⚠️ TRUSTED_PROXIES 中的网络过宽，其中任何客户端都能冒充他人地址: {}", network);
    http::Server server(io, BuildRouter(), options, relay.get());

    const std::string& address = config.listen_address;
    spdlog::info("✨ Larkhome 服务端成功启动，监听端口 {}", address);
    auto parsed = ParseListenAddress(address);
    if (!parsed) {
        spdlog::error("❌ 服务端启动失败: listen tcp {}: 无效的监听地址", address);
        return 1;
    }
    // LISTEN_HOST narrows listening to one address (e.g. 127.0.0.1 for a
    // relay that only this machine uses); unset = every interface.
    const std::string host = parsed->host.empty() ? config.listen_host : parsed->host;
    try {
        server.Listen(host, parsed->port);
    } catch (const std::exception& e) {
        spdlog::error("❌ 服务端启动失败: listen tcp {}: {}", address, e.what());
        return 1;
    }
    server.Start();
    asio::co_spawn(io, TrimAfterBursts(io, server, *relay), LogExceptions{"memory trim"});

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        asio::co_spawn(io, StopGracefully(threads, server, relay->broker(), config.limits.shutdown_grace),
                       LogExceptions{"graceful stop"});
        signals.async_wait([&threads](const boost::system::error_code& again, int) {
            if (!again) threads.Stop();
        });
    });

    threads.Run();

    // Database work still queued finishes before the database closes.
    relay.reset();
    spdlog::info("👋 Larkhome 服务端已停止");
    return 0;
}
