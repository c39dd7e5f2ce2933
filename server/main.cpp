// larkhome-server: the relay server.
#include "config.h"
#include "database/db.h"
#include "http/server.h"
#include "larkhome/common/asio.h"
#include "larkhome/common/log.h"
#include "middleware/auth.h"
#include "routes.h"
#include "tunnel/broker.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace larkhome;
using namespace larkhome::server;

int main() {
    log::init_server_logging();
    // Process-wide objects made before the start-up steps.
    middleware::InitJWTSecret();
    tunnel::GlobalBroker();

    spdlog::info("🚀 Larkhome 服务端正在启动...");

    try {
        database::InitDB();
    } catch (const std::exception& e) {
        spdlog::error("❌ 数据库连接失败: {}", e.what());
        return 1;
    }

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    http::Server server(io, BuildRouter());

    const std::string address = ListenAddressFromPort(Env("PORT"));
    spdlog::info("✨ Larkhome 服务端成功启动，监听端口 {}", address);
    auto parsed = ParseListenAddress(address);
    if (!parsed) {
        spdlog::error("❌ 服务端启动失败: listen tcp {}: 无效的监听地址", address);
        return 1;
    }
    // LISTEN_HOST narrows listening to one address (e.g. 127.0.0.1 for a
    // relay that only this machine uses); unset = every interface.
    std::string host = parsed->host.empty() ? Env("LISTEN_HOST") : parsed->host;
    try {
        server.Listen(host, parsed->port);
    } catch (const std::exception& e) {
        spdlog::error("❌ 服务端启动失败: listen tcp {}: {}", address, e.what());
        return 1;
    }
    server.Start();

    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    return 0;
}
