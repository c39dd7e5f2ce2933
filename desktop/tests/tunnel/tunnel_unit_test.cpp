// Pieces of the tunnel that need no relay: pause schedule, tunnel address, handle basics,
// the catalogue size check, the runtime's threads, the send queue and its budget, and the
// texts made of a phone's input (upload names, log lines).
#include "larkhome/common/async_queue.h"
#include "tunnel/runtime.h"
#include "tunnel/out_sender.h"
#include "tunnel/replies.h"
#include "tunnel/send_queue.h"
#include "tunnel/stream_credit.h"
#include "tunnel/session.h"
#include "tunnel/stream_gate.h"
#include "tunnel/upload_receiver.h"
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
    const Case cases[] = {{0, false, 2000ms}, {1, false, 2000ms},  {3, false, 2000ms},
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
        EXPECT_EQ(address->url,
                  address->url_without_query + address->target.substr(address->target.find('?')));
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
    EXPECT_EQ(*tunnel::catalogue_message("dev", {}),
              R"({"type":"sync_resources","device_id":"dev","payload":[]})");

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
        auto op = tunnel::run_blocking(runtime->blocking(), [] { return platform::current_thread_name(); });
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
            auto op =
                tunnel::run_blocking(runtime->blocking(), []() -> int { throw std::runtime_error("boom"); });
            co_await std::move(op);
            result.set_value("no failure");
        } catch (const std::exception& e) {
            result.set_value(e.what());
        }
    };
    asio::co_spawn(runtime->workers(), body(), asio::detached);
    EXPECT_EQ(future.get(), "boom");
}

// Reserves places for `count` chunks of `control` and queues them, `label` + index as their
// bytes; counts each chunk queued (a coroutine function: a lambda's captures would not outlive
// the lambda).
asio::awaitable<void> queue_chunks(tunnel::OutSender sender, std::shared_ptr<tunnel::StreamControl> control,
                                   std::string label, int batches, std::size_t per_batch,
                                   std::shared_ptr<std::atomic<int>> queued,
                                   std::shared_ptr<std::atomic<bool>> refused) {
    int index = 0;
    for (int b = 0; b < batches; ++b) {
        auto op = sender.reserve_chunks(control, per_batch, static_cast<std::uint64_t>(index));
        auto places = co_await std::move(op);
        if (!places) {
            *refused = true;
            co_return;
        }
        for (std::size_t i = 0; i < per_batch; ++i) {
            TunnelMessage chunk = TunnelMessage::simple("stream_data");
            chunk.request_id = label;
            chunk.data = label + std::to_string(index++);
            if (!sender.send_chunk(std::move(chunk), control, *places)) co_return;
            ++*queued;
        }
    }
}

// A stream may have at most kStreamWindowChunks chunks queued and unwritten: its next batch
// waits until the writer has let go of enough, and an abort wakes it with a refusal and gives
// every place back.
TEST(StreamWindow, BatchesWaitForTheWriterAndAbortReleasesThem) {
    asio::io_context io;
    auto queue = tunnel::SendQueue::create();
    tunnel::OutSender sender(queue);
    auto control = std::make_shared<tunnel::StreamControl>();
    auto queued = std::make_shared<std::atomic<int>>(0);
    auto refused = std::make_shared<std::atomic<bool>>(false);
    const std::size_t batch = tunnel::kStreamWindowChunks / 2;
    asio::co_spawn(io, queue_chunks(sender, control, "s", 3, batch, queued, refused), asio::detached);
    io.run_for(100ms);
    EXPECT_EQ(*queued, static_cast<int>(tunnel::kStreamWindowChunks));
    EXPECT_EQ(queue->budget()->in_use(), tunnel::kStreamWindowChunks);

    std::optional<tunnel::Outgoing> first;
    auto writer = [&]() -> asio::awaitable<void> { first = co_await queue->next(); };
    asio::co_spawn(io, writer(), asio::detached);
    io.restart();
    io.run_for(50ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message.data, std::string("s0"));  // kept as bytes, written by the writer
    first.reset();                                      // written: one place back, not yet a batch
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(*queued, static_cast<int>(tunnel::kStreamWindowChunks));
    control->abort();
    io.restart();
    io.run_for(100ms);
    EXPECT_TRUE(*refused);
    // The abort dropped what the stream had queued, and every place came back.
    EXPECT_EQ(queue->budget()->in_use(), 0u);
    EXPECT_EQ(control->window()->size(), 0u);
}

asio::awaitable<void> wait_for_credit(tunnel::StreamCredit& credit, std::uint64_t sent,
                                      std::optional<std::uint64_t>& room) {
    room = co_await credit.wait(sent);
}

// A stream waits for the relay's allowance: without one there is no limit; each lets it send up
// to that many bytes in all; a smaller one changes nothing; the stream's abort ends the wait.
TEST(StreamCredit, WaitsForTheRelaysAllowance) {
    asio::io_context io;
    tunnel::StreamCredit credit;
    std::optional<std::uint64_t> room;
    auto run = [&] {
        io.restart();
        io.poll();
    };
    auto wait = [&](std::uint64_t sent) {
        room.reset();
        asio::co_spawn(io, wait_for_credit(credit, sent, room), asio::detached);
        run();
    };
    wait(5'000'000);
    EXPECT_EQ(room, tunnel::StreamCredit::kUnlimited);  // a relay that sets none

    credit.allow(100'000);
    wait(0);
    EXPECT_EQ(room, 100'000u);
    wait(100'000);
    EXPECT_FALSE(room);  // all of it sent: the stream waits
    for (std::int64_t smaller : {50'000, 0, -5}) credit.allow(smaller);
    run();
    EXPECT_FALSE(room);
    credit.allow(300'000);
    run();
    EXPECT_EQ(room, 200'000u);

    wait(300'000);
    EXPECT_FALSE(room);
    credit.close();
    run();
    EXPECT_EQ(room, 0u);
    wait(0);
    EXPECT_EQ(room, 0u);  // closed: never again
}

// The writer sends waiting messages first, then one chunk of each stream in turn; all
// streams together hold at most the session's budget, the rest wait for the writer.
TEST(SendQueue, StreamsTakeTurnsWithinTheSessionBudget) {
    asio::io_context io;
    auto queue = tunnel::SendQueue::create(5);
    tunnel::OutSender sender(queue);
    const std::string names[] = {"a", "b"};
    auto queued = std::make_shared<std::atomic<int>>(0);
    auto refused = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<tunnel::StreamControl>> controls;
    for (const auto& name : names) {
        controls.push_back(std::make_shared<tunnel::StreamControl>());
        asio::co_spawn(io, queue_chunks(sender, controls.back(), name, 4, 1, queued, refused),
                       asio::detached);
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

// Asks the budget for `count` places as a stream that has sent `sent` bytes; on a grant
// notes its name and gives the places straight back.
asio::awaitable<void> take_turn(std::shared_ptr<tunnel::ChunkBudget> budget, std::string name,
                                std::size_t count, std::uint64_t sent, std::shared_ptr<AsyncQueue<char>> wake,
                                std::shared_ptr<std::vector<std::string>> granted) {
    auto op = budget->acquire(count, sent, wake);
    if (co_await std::move(op)) {
        granted->push_back(name);
        budget->release(count);
    } else {
        granted->push_back("refused " + name);
    }
}

// Turns go to the stream that has sent the least, a batch only when it fits whole; past
// kFavouredBytes streams are served in the order they asked. An abort while waiting wakes
// the stream with a refusal and holds nothing.
TEST(ChunkBudget, LeastSentFirstWholeBatchesAndAbortHoldsNothing) {
    asio::io_context io;
    auto budget = tunnel::ChunkBudget::create(4);
    auto granted = std::make_shared<std::vector<std::string>>();
    auto signal = [] { return AsyncQueue<char>::create(1); };
    auto start = [&](const std::string& name, std::size_t count, std::uint64_t sent,
                     std::shared_ptr<AsyncQueue<char>> wake) {
        asio::co_spawn(io, take_turn(budget, name, count, sent, std::move(wake), granted), asio::detached);
        io.restart();
        io.poll();
    };
    auto hold = signal();
    std::atomic<bool> holding{false};
    auto hold_all = [&]() -> asio::awaitable<void> {
        auto op = budget->acquire(4, 0, hold);
        holding = co_await std::move(op);
    };
    asio::co_spawn(io, hold_all(), asio::detached);
    io.poll();
    ASSERT_TRUE(holding);
    const std::uint64_t far = tunnel::kFavouredBytes;
    auto aborted = signal();
    start("far-along", 4, 1024 * 1024, signal());
    start("past-limit-1", 1, far * 3, signal());
    start("new-1", 1, 0, signal());
    start("aborted", 1, 0, aborted);
    start("past-limit-2", 1, far + 1, signal());
    start("new-2", 1, 0, signal());
    EXPECT_TRUE(granted->empty());
    EXPECT_EQ(budget->waiting(), 6u);
    aborted->close();
    io.restart();
    io.poll();
    ASSERT_EQ(*granted, std::vector<std::string>{"refused aborted"});
    EXPECT_EQ(budget->waiting(), 5u);
    budget->release(4);
    io.restart();
    io.poll();
    const std::vector<std::string> expected = {"refused aborted", "new-1",        "new-2",
                                               "far-along",       "past-limit-1", "past-limit-2"};
    EXPECT_EQ(*granted, expected);
    EXPECT_EQ(budget->in_use(), 0u);
    // A closed budget refuses at once.
    budget->close();
    start("late", 1, 0, signal());
    EXPECT_EQ(granted->back(), "refused late");
}

asio::awaitable<void> note_turn(tunnel::StreamGate::Place* place, std::string name,
                                std::vector<std::string>* log) {
    log->push_back((co_await place->turn() ? "" : "no turn ") + name);
}

// Streams run a few at a time; the others wait in line in the order they came, and past the
// line's length a stream is refused at once. An abort, also one that comes with the turn, and
// the end of the session wake a waiting stream without a turn, and give back what it held.
TEST(StreamGate, RunsAFewQueuesInOrderAndRefusesPastTheLine) {
    asio::io_context io;
    auto gate = tunnel::StreamGate::create(2, 2);
    std::vector<std::string> log;
    std::map<std::string, std::unique_ptr<tunnel::StreamGate::Place>> places;
    std::map<std::string, std::shared_ptr<AsyncQueue<char>>> wakes;
    auto poll = [&] {
        io.restart();
        io.poll();
    };
    auto join = [&](const std::string& name) {
        wakes[name] = AsyncQueue<char>::create(1);
        auto place = gate->join(wakes[name]);
        if (!place) return false;
        auto* raw = place.get();
        places[name] = std::move(place);
        asio::co_spawn(io, note_turn(raw, name, &log), asio::detached);
        poll();
        return true;
    };
    auto leave = [&](const std::string& name) {
        places.erase(name);
        poll();
    };
    ASSERT_TRUE(join("a") && join("b") && join("c") && join("d"));
    EXPECT_FALSE(join("e"));  // two running, two in line: refused
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(gate->running(), 2u);
    EXPECT_EQ(gate->waiting(), 2u);

    wakes["d"]->close();  // aborted while in line
    poll();
    leave("d");
    EXPECT_EQ(gate->waiting(), 1u);
    ASSERT_TRUE(join("f"));
    leave("a");
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "no turn d", "c"}));

    wakes["f"]->close();  // aborted as its turn comes
    leave("b");
    leave("f");
    EXPECT_EQ(log.back(), "no turn f");
    EXPECT_EQ(gate->running(), 1u);
    EXPECT_EQ(gate->waiting(), 0u);

    ASSERT_TRUE(join("g") && join("h"));
    gate->close();  // the session ends
    poll();
    EXPECT_EQ(log.back(), "no turn h");
    EXPECT_FALSE(join("late"));
    places.clear();
    EXPECT_EQ(gate->running(), 0u);
}

TEST(UploadName, MadeFitToStore) {
    const std::string long_stem(300, 'a');
    const std::string han = "汉";  // three bytes
    std::string han_stem;
    while (han_stem.size() < 300) han_stem += han;
    struct Case {
        std::string requested;
        std::string stored;
    };
    const Case cases[] = {
        {"IMG_2024.JPG", "IMG_2024.JPG"},
        {"dir\\sub/photo.jpg", "photo.jpg"},
        {std::string("nul\0in.jpg", 10), "nul_in.jpg"},
        {"line\nbreak\r\t\x7f.jpg", "line_break___.jpg"},
        // C1 controls, one "_" each; the printable characters beside them stay.
        {"nel\xC2\x85"
         "csi\xC2\x9B\xC2\x80\xC2\x9F.jpg",
         "nel_csi___.jpg"},
        {"\xC2\xA0\xC3\x85\xC2\xA9.jpg", "\xC2\xA0\xC3\x85\xC2\xA9.jpg"},
        {long_stem + ".jpeg", std::string(tunnel::kUploadNameBytes - 5, 'a') + ".jpeg"},
        // Cut at a character boundary: 245 bytes of room hold 81 characters of three bytes.
        {han_stem + ".flac",
         [&] {
             std::string s;
             for (int i = 0; i < 81; ++i) s += han;
             return s + ".flac";
         }()},
        // An extension too long to keep with a stem: the whole name is cut.
        {"a." + long_stem, ("a." + long_stem).substr(0, tunnel::kUploadNameBytes)},
        {std::string(tunnel::kUploadNameBytes, 'b'), std::string(tunnel::kUploadNameBytes, 'b')},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string stored = tunnel::upload_file_name(c.requested);
        EXPECT_EQ(stored, c.stored) << c.requested.substr(0, 40);
        EXPECT_LE(stored.size(), tunnel::kUploadNameBytes);
    }
}

TEST(LogText, ControlCharactersQuotesAndBackslashesAreEscaped) {
    EXPECT_EQ(tunnel::log_text("plain 名字.jpg"), "plain 名字.jpg");
    EXPECT_EQ(tunnel::log_text("a\nINFO forged\r\"q\"\\"), "a\\x0aINFO forged\\x0d\\x22q\\x22\\x5c");
    EXPECT_EQ(tunnel::log_text(std::string("nul\0", 4)), "nul\\x00");
    EXPECT_EQ(tunnel::log_text("bad\xff"), "bad\xef\xbf\xbd");  // U+FFFD
    // C1 controls (a terminal acts on CSI and NEL as on ESC and a line break), byte by byte.
    EXPECT_EQ(tunnel::log_text("a\xC2\x9B"
                               "2J\xC2\x85"
                               "b\xC2\xA0\xC2\xA9"),
              "a\\xc2\\x9b2J\\xc2\\x85b\xC2\xA0\xC2\xA9");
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
