// Many idle desktop tunnels held open on one relay: the relay's memory per 1,000 tunnels and
// the latency of /api/health while they are open.
//
//   idle_tunnels_bench <port> <token> <tunnels> <relay-pid> [health-requests=2000] [deadline-s=180]
//
// Tunnels open 200 at a time (WebSocket handshakes as the desktop makes them, each its own
// device id), then the relay's resident memory is read, then every tunnel sends one "ping" as
// the desktop does and waits for its "pong" (the memory is read again after), then
// /api/health is asked in turn on one kept-alive connection. One thread; the whole run ends
// at the deadline.
#include "larkhome/common/asio.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace asio = larkhome::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Tunnels {
    std::uint16_t port;
    std::string token;
    Clock::time_point deadline;
    std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> open;
    int refused = 0;
    int closed_while_idle = 0;
    int pongs = 0;
};

// Opens tunnels number `from`, `from + step`, ... below `count`; each then waits for anything
// the relay sends (an idle tunnel gets nothing; an end counts as a closed tunnel).
asio::awaitable<void> open_tunnels(Tunnels& t, int from, int step, int count) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = from; i < count && Clock::now() < t.deadline; i += step) {
        auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ex);
        boost::system::error_code ec;
        beast::get_lowest_layer(*ws).expires_at(t.deadline);
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), t.port);
        co_await beast::get_lowest_layer(*ws).async_connect(endpoint,
                                                            asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            const std::string device = "idle-" + std::to_string(i);
            const std::string target = "/api/v1/tunnel/ws?device_id=" + device + "&device_name=" + device +
                                       "&device_type=pc&token=" + t.token;
            auto handshake =
                ws->async_handshake("127.0.0.1", target, asio::redirect_error(asio::use_awaitable, ec));
            co_await std::move(handshake);
        }
        if (ec) {
            ++t.refused;
            continue;
        }
        beast::get_lowest_layer(*ws).expires_never();
        auto* raw = ws.get();
        t.open.push_back(std::move(ws));
        asio::co_spawn(
            ex,
            [raw, &t]() -> asio::awaitable<void> {
                beast::flat_buffer buffer;
                boost::system::error_code ec;
                for (;;) {
                    co_await raw->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) break;
                    if (beast::buffers_to_string(buffer.data()).find("\"pong\"") != std::string::npos)
                        ++t.pongs;
                    buffer.clear();
                }
                if (ec != asio::error::operation_aborted) ++t.closed_while_idle;
            },
            asio::detached);
    }
}

// `n` sequential GET /api/health on one connection; latencies in ms.
asio::awaitable<void> ask_health(std::uint16_t port, int n, Clock::time_point deadline,
                                 std::vector<double>& out) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_at(deadline);
    boost::system::error_code ec;
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer buffer;
    for (int i = 0; i < n && !ec; ++i) {
        bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/health", 11};
        req.set(bhttp::field::host, "127.0.0.1");
        const auto start = Clock::now();
        co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        bhttp::response<bhttp::string_body> res;
        co_await bhttp::async_read(stream, buffer, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || res.result_int() != 200) break;
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5), v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s <port> <token> <tunnels> <relay-pid> [health-requests] [deadline-s]\n",
                     argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[3]);
    const int relay_pid = std::atoi(argv[4]);
    const int health_n = argc > 5 ? std::atoi(argv[5]) : 2000;
    const int deadline_s = argc > 6 ? std::atoi(argv[6]) : 180;
    Tunnels t{static_cast<std::uint16_t>(std::atoi(argv[1])),
              argv[2],
              Clock::now() + std::chrono::seconds(deadline_s),
              {},
              0,
              0};
    t.open.reserve(static_cast<std::size_t>(count));

    asio::io_context io;
    std::vector<double> idle_health;
    asio::co_spawn(io, ask_health(t.port, health_n / 4, t.deadline, idle_health), asio::detached);
    io.run();
    io.restart();
    const long before = rss_kib(relay_pid);

    const auto opening = Clock::now();
    constexpr int kInFlight = 200;
    for (int k = 0; k < kInFlight; ++k)
        asio::co_spawn(io, open_tunnels(t, k, kInFlight, count), asio::detached);
    // Runs the openers to their end, leaving the idle readers waiting.
    while (static_cast<int>(t.open.size()) + t.refused < count && Clock::now() < t.deadline)
        io.run_for(std::chrono::milliseconds(100));
    const double open_s = std::chrono::duration<double>(Clock::now() - opening).count();
    io.run_for(std::chrono::seconds(2));  // let the relay settle
    const long after = rss_kib(relay_pid);

    // One ping per tunnel, as the desktop sends them; each must be answered.
    const auto pinging = Clock::now();
    static const std::string ping = R"({"type":"ping"})";
    for (auto& ws : t.open) {
        auto* raw = ws.get();
        raw->text(true);
        raw->async_write(asio::buffer(ping), [](boost::system::error_code, std::size_t) {});
    }
    while (t.pongs < static_cast<int>(t.open.size()) && Clock::now() < t.deadline)
        io.run_for(std::chrono::milliseconds(50));
    const double ping_s = std::chrono::duration<double>(Clock::now() - pinging).count();
    io.run_for(std::chrono::seconds(1));
    const long after_pings = rss_kib(relay_pid);

    std::vector<double> latencies;
    bool health_done = false;
    asio::co_spawn(io, ask_health(t.port, health_n, t.deadline, latencies),
                   [&](std::exception_ptr) { health_done = true; });
    while (!health_done && Clock::now() < t.deadline) io.run_for(std::chrono::milliseconds(100));

    const auto held = static_cast<double>(t.open.size());
    std::printf(
        "idle tunnels: %zu open (%d refused, %d closed while idle) in %.1f s; relay RSS %.1f -> %.1f MiB "
        "= %.1f MiB per 1k; health p50 %.2f ms, p99 %.2f ms (%zu answers; %.2f / %.2f ms without tunnels)\n",
        t.open.size(), t.refused, t.closed_while_idle, open_s, before / 1024.0, after / 1024.0,
        held > 0 ? (after - before) / 1024.0 / held * 1000.0 : 0.0, percentile(latencies, 0.5),
        percentile(latencies, 0.99), latencies.size(), percentile(idle_health, 0.5),
        percentile(idle_health, 0.99));
    std::printf("pings: %d of %zu answered in %.1f s; relay RSS after them %.1f MiB = %.1f MiB per 1k\n",
                t.pongs, t.open.size(), ping_s, after_pings / 1024.0,
                held > 0 ? (after_pings - before) / 1024.0 / held * 1000.0 : 0.0);
    const bool all_open = static_cast<int>(t.open.size()) == count && t.pongs == count;
    for (auto& ws : t.open) beast::get_lowest_layer(*ws).close();
    io.run_for(std::chrono::seconds(1));
    t.open.clear();  // the streams go before the io_context that serves them
    return all_open ? 0 : 1;
}
