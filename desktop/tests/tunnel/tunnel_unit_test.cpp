// Pieces of the tunnel that need no relay: pause schedule, tunnel address, handle basics,
// the catalogue size check, and the runtime's threads.
#include "larkhome/common/async_queue.h"
#include "tunnel/runtime.h"
#include "tunnel/out_sender.h"
#include "tunnel/send_queue.h"
#include "tunnel/session.h"
#include "tunnel/ws_client.h"
#include "tunnel_test_util.h"

#include <dirent.h>

#include <map>
#include <set>

namespace larkhome::test {
namespace {

using tunnel::TunnelTimings;

TEST(ReconnectPause, FollowsAttemptsBeforeTheSessionAndTheLongFlag) {
    TunnelTimings t;
    struct Case {
        std::uint32_t before;
        bool long_flag;
        std::chrono::milliseconds expected;
    };
    const Case cases[] = {{0, false, 2000ms}, {1, false, 2000ms}, {3, false, 2000ms},
                          {4, false, 4000ms}, {17, false, 4000ms}, {0, true, 4000ms}};
    for (const auto& c : cases)
        EXPECT_EQ(tunnel::reconnect_pause(t, c.before, c.long_flag), c.expected) << c.before;
}

TEST(ReconnectPause, RefusedOrTimedOutTexts) {
    EXPECT_TRUE(tunnel::is_refused_or_timeout("WebSocket 握手失败: Connection refused"));
    EXPECT_TRUE(tunnel::is_refused_or_timeout("WebSocket 连接超时"));
    EXPECT_TRUE(tunnel::is_refused_or_timeout("连接被拒绝"));
    EXPECT_FALSE(tunnel::is_refused_or_timeout("WebSocket 握手失败: connection refused"));
    EXPECT_FALSE(tunnel::is_refused_or_timeout("服务端主动关闭隧道"));
}

TEST(TunnelAddress, BuildsTheEndpointWithFourQueryPairs) {
    struct Case {
        const char* server;
        const char* url;
        const char* host_header;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"https://relay.example.com/base/path?x=1#f", "wss://relay.example.com/api/v1/tunnel/ws",
         "relay.example.com", 443},
        {"http://127.0.0.1:8099", "ws://127.0.0.1:8099/api/v1/tunnel/ws", "127.0.0.1:8099", 8099},
        {"  http://LOCALHOST:8099/  ", "ws://localhost:8099/api/v1/tunnel/ws", "localhost:8099", 8099},
        {"wss://h:443", "wss://h/api/v1/tunnel/ws", "h", 443},
        {"ws://h:8443", "ws://h:8443/api/v1/tunnel/ws", "h:8443", 8443},
        {"http://[::1]:9000", "ws://[::1]:9000/api/v1/tunnel/ws", "[::1]:9000", 9000},
    };
    for (const auto& c : cases) {
        auto address = tunnel::build_tunnel_address(c.server, "dev 1", "My PC", "t&k");
        ASSERT_TRUE(address) << c.server << ": " << address.error();
        EXPECT_EQ(address->url_without_query, c.url);
        EXPECT_EQ(address->host_header, c.host_header);
        EXPECT_EQ(address->port, c.port);
        EXPECT_EQ(address->target,
                  "/api/v1/tunnel/ws?device_id=dev+1&device_name=My+PC&device_type=pc&token=t%26k");
        EXPECT_EQ(address->url, address->url_without_query +
                                    address->target.substr(address->target.find('?')));
        // The token stays out of the text used for log lines.
        EXPECT_EQ(address->url_without_query.find("t%26k"), std::string::npos);
    }
}

TEST(TunnelAddress, RefusesWhatIsNotAnAbsoluteUrl) {
    for (const char* bad : {"", "   ", "/api", "http://", "http://h:99999"}) {
        auto address = tunnel::build_tunnel_address(bad, "d", "n", "t");
        EXPECT_FALSE(address) << bad << " -> " << (address ? address->url_without_query : "");
    }
}

TEST(TunnelAddress, FormEncodingOfNonAsciiAndReserved) {
    EXPECT_EQ(tunnel::form_urlencode("a b+c/é*-._~"), "a+b%2Bc%2F%C3%A9*-._%7E");
}

TEST(Catalogue, MessageOverTheTunnelLimitIsNotSent) {
    ResourceItem small;
    small.id = "res_1";
    small.name = "song.mp3";
    auto text = tunnel::catalogue_message("dev", {small});
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind(R"({"type":"sync_resources","device_id":"dev","payload":[{"id":"res_1")", 0), 0u);
    EXPECT_EQ(*tunnel::catalogue_message("dev", {}), R"({"type":"sync_resources","device_id":"dev","payload":[]})");

    ResourceItem huge = small;
    huge.name.assign(tunnel::kMaxMessageBytes, 'x');
    EXPECT_FALSE(tunnel::catalogue_message("dev", {huge}));
}

TEST(Runtime, FourNamedWorkersAndABlockingPool) {
    auto runtime = tunnel::TunnelRuntime::create(4, 2);
    EXPECT_EQ(runtime->worker_count(), 4u);
    std::promise<std::pair<std::string, std::string>> names;
    auto future = names.get_future();
    // The coroutine lambda lives in a named variable: its captures must outlive the frame.
    auto body = [&runtime, &names]() -> asio::awaitable<void> {
        std::string worker = platform::current_thread_name();
        auto op = tunnel::run_blocking(runtime->blocking(),
                                       [] { return platform::current_thread_name(); });
        std::string pool = co_await std::move(op);
        names.set_value({worker, pool});
    };
    asio::co_spawn(runtime->workers(), body(), asio::detached);
    auto [worker, pool] = future.get();
    EXPECT_EQ(worker, "lh-tunnel");
    EXPECT_EQ(pool, "lh-tunnel");
}

TEST(Runtime, BlockingJobFailureReachesTheCaller) {
    auto runtime = tunnel::TunnelRuntime::create(1, 1);
    std::promise<std::string> result;
    auto future = result.get_future();
    auto body = [&runtime, &result]() -> asio::awaitable<void> {
        try {
            auto op = tunnel::run_blocking(runtime->blocking(), []() -> int {
                throw std::runtime_error("boom");
            });
            co_await std::move(op);
            result.set_value("no failure");
        } catch (const std::exception& e) {
            result.set_value(e.what());
        }
    };
    asio::co_spawn(runtime->workers(), body(), asio::detached);
    EXPECT_EQ(future.get(), "boom");
}

// A stream may have at most kStreamWindowChunks chunks queued and unwritten: the next one
// waits until the writer has let go of one, and an abort wakes it with a refusal.
TEST(StreamWindow, ChunksWaitForTheWriterAndAbortReleasesThem) {
    asio::io_context io;
    auto queue = tunnel::SendQueue::create();
    tunnel::OutSender sender(queue);
    auto control = std::make_shared<tunnel::StreamControl>();
    std::atomic<int> sent{0};
    std::atomic<bool> last_result{true};
    auto body = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < tunnel::kStreamWindowChunks + 2; ++i) {
            TunnelMessage chunk = TunnelMessage::simple("stream_data");
            chunk.data = std::string(10, 'x');
            auto op = sender.send_chunk(std::move(chunk), control);
            const bool ok = co_await std::move(op);
            if (!ok) {
                last_result = false;
                co_return;
            }
            ++sent;
        }
    };
    std::optional<tunnel::Outgoing> first;
    auto writer = [&]() -> asio::awaitable<void> { first = co_await queue->next(); };
    asio::co_spawn(io, body(), asio::detached);
    io.run_for(100ms);
    EXPECT_EQ(sent, static_cast<int>(tunnel::kStreamWindowChunks));
    EXPECT_EQ(queue->queued_chunks(), tunnel::kStreamWindowChunks);
    // Kept as bytes: the writer writes the text when it sends it.
    asio::co_spawn(io, writer(), asio::detached);
    io.restart();
    io.run_for(50ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message.data, std::string(10, 'x'));
    EXPECT_EQ(sent, static_cast<int>(tunnel::kStreamWindowChunks));  // still held by `first`
    first.reset();
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(sent, static_cast<int>(tunnel::kStreamWindowChunks) + 1);
    control->abort();
    io.restart();
    io.run_for(300ms);
    EXPECT_FALSE(last_result);
    EXPECT_EQ(sent, static_cast<int>(tunnel::kStreamWindowChunks) + 1);
    // The abort dropped what the stream had queued, and gave its places back.
    EXPECT_EQ(queue->queued_chunks(), 0u);
}

// Queues four chunks "<name>0".."<name>3" (a coroutine function: a lambda's captures would
// not outlive the lambda).
asio::awaitable<void> push_four(tunnel::OutSender sender, std::shared_ptr<tunnel::StreamControl> control,
                                std::string name, std::shared_ptr<std::atomic<int>> queued) {
    for (int i = 0; i < 4; ++i) {
        TunnelMessage chunk = TunnelMessage::simple("stream_data");
        chunk.request_id = name;
        chunk.data = name + std::to_string(i);
        if (!co_await sender.send_chunk(std::move(chunk), control)) co_return;
        ++*queued;
    }
}

// The writer sends waiting messages first, then one chunk of each stream in turn; all
// streams together hold at most the session's budget, the rest wait for the writer.
TEST(SendQueue, StreamsTakeTurnsWithinTheSessionBudget) {
    asio::io_context io;
    auto queue = tunnel::SendQueue::create(5);
    tunnel::OutSender sender(queue);
    const std::string names[] = {"a", "b"};
    std::map<std::string, std::shared_ptr<tunnel::StreamControl>> controls;
    auto queued = std::make_shared<std::atomic<int>>(0);
    for (const auto& name : names) {
        controls[name] = std::make_shared<tunnel::StreamControl>();
        asio::co_spawn(io, push_four(sender, controls[name], name, queued), asio::detached);
    }
    io.run_for(100ms);
    EXPECT_EQ(*queued, 5);  // the budget, not the windows, stopped them
    sender.send(TunnelMessage::simple("pong"));

    std::vector<std::string> order;
    auto writer = [&]() -> asio::awaitable<void> {
        while (order.size() < 9) {
            auto item = co_await queue->next();
            if (!item) co_return;
            order.push_back(item->message.data ? *item->message.data : item->message.type);
            item.reset();  // written: its places go back, and a waiting stream may queue
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    };
    asio::co_spawn(io, writer(), asio::detached);
    io.restart();
    io.run_for(300ms);
    ASSERT_EQ(order.size(), 9u);
    EXPECT_EQ(order[0], "pong");
    // After the message, the streams alternate, each in its own order.
    for (std::size_t i = 1; i + 1 < order.size(); ++i)
        EXPECT_NE(order[i].substr(0, 1), order[i + 1].substr(0, 1)) << i;
    for (const auto& name : names) {
        std::vector<std::string> mine;
        for (const auto& o : order)
            if (o.substr(0, 1) == name) mine.push_back(o);
        ASSERT_EQ(mine.size(), 4u) << name;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(mine[i], name + std::to_string(i));
    }
    // A closed queue refuses more and ends the writer.
    queue->close();
    EXPECT_FALSE(sender.send(TunnelMessage::simple("ping")));
}

std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::string name = read_file(entry.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.insert(name);
    }
    return names;
}

class HandleTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::shared_ptr<SandboxManager> sandbox =
        SandboxManager::init_with_root(tmp / "Larkhome", {}, test_folders(tmp.path())).value();
    std::shared_ptr<tunnel::SharedIndex> index = std::make_shared<tunnel::SharedIndex>();

    tunnel::TunnelHandle start(tunnel::Credentials credentials) {
        tunnel::TunnelOptions options;
        options.timings = fast_timings();
        auto handle = tunnel::TunnelHandle::start_with(std::move(credentials), sandbox, index, options);
        EXPECT_TRUE(handle) << handle.error();
        return std::move(handle).value();
    }
};

TEST_F(HandleTest, DefaultRecordThenWaitingForSignIn) {
    EXPECT_EQ(tunnel::TunnelStats{}, (tunnel::TunnelStats{"offline", "未连接", "", "", 0, 0, false}));
    auto handle = start({"http://127.0.0.1:1", "   ", "dev", "PC"});
    ASSERT_TRUE(eventually([&] { return handle.get_stats().message == "等待登录账号"; }));
    const auto stats = handle.get_stats();
    EXPECT_EQ(stats.status, "offline");
    EXPECT_FALSE(stats.connected);
    EXPECT_TRUE(thread_names().count("lh-tunnel-runne"));
    EXPECT_TRUE(thread_names().count("lh-tunnel"));

    // Commands while signed out: the catalogue is kept, the line is written again.
    ResourceItem item;
    item.id = "res_a";
    handle.sync_resources({item});
    handle.reconnect_now();
    ASSERT_TRUE(eventually([&] { return index->copy().size() == 1; }));
    EXPECT_EQ(handle.get_stats().status, "offline");

    handle.shutdown();
    EXPECT_TRUE(handle.wait_stopped(5s));
    // After the end: commands are dropped quietly, the record keeps its last value.
    handle.reconnect_now();
    handle.update_credentials({"http://127.0.0.1:1", "tok", "d", "n"});
    EXPECT_EQ(handle.get_stats().message, "等待登录账号");
    EXPECT_FALSE(handle.take_last_upload_path());
}

TEST_F(HandleTest, LastCopyOfTheHandleGoneStopsTheSupervisor) {
    auto handle = std::make_unique<tunnel::TunnelHandle>(start({"", "", "dev", "PC"}));
    ASSERT_TRUE(eventually([&] { return handle->get_stats().message == "等待登录账号"; }));
    std::weak_ptr<tunnel::TunnelRuntime> runtime = handle->runtime();
    auto copy = std::make_unique<tunnel::TunnelHandle>(*handle);
    handle.reset();
    // A copy still holds the queue open: the supervisor still takes its commands.
    ResourceItem item;
    item.id = "res_copy";
    copy->sync_resources({item});
    ASSERT_TRUE(eventually([&] { return index->copy().size() == 1; }));
    EXPECT_FALSE(runtime.expired());
    copy.reset();
    // The supervisor returns and the runner thread lets go of the runtime.
    EXPECT_TRUE(eventually([&] { return runtime.expired(); }));
}

}  // namespace
}  // namespace larkhome::test
