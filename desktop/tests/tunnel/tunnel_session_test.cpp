// The tunnel against a WebSocket relay stand-in on 127.0.0.1: handshake texts, heartbeat,
// dispatch, relayed streams, lyrics and uploads, the supervisor's reactions.
#include "fake_relay.h"
#include "larkhome/common/base64.h"
#include "larkhome/common/log.h"
#include "tunnel/session.h"
#include "tunnel/tunnel_session.h"
#include "tunnel/upload_receiver.h"
#include "tunnel_test_util.h"

#include <cerrno>
#include <map>
#include <set>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace larkhome::test {
namespace {

using Mode = FakeRelay::Mode;

class TunnelTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path shared = tmp / "shared";
    std::shared_ptr<SandboxManager> sandbox;
    std::shared_ptr<tunnel::SharedIndex> index = std::make_shared<tunnel::SharedIndex>();
    std::unique_ptr<FakeRelay> relay = std::make_unique<FakeRelay>();
    std::optional<tunnel::TunnelHandle> handle;
    tunnel::TunnelOptions options;

    void SetUp() override {
        fs::create_directories(shared);
        sandbox =
            SandboxManager::init_with_root(tmp / "Larkhome", {shared.string()}, test_folders(tmp.path()))
                .value();
        options.timings = fast_timings();
    }
    void TearDown() override {
        if (handle) {
            handle->shutdown();
            EXPECT_TRUE(handle->wait_stopped(10s));
        }
    }

    void start(std::string token = "tok-1", const std::string& url = "") {
        auto started = tunnel::TunnelHandle::start_with(
            {url.empty() ? relay->url() : url, std::move(token), "dev-1", "My PC"}, sandbox, index, options);
        ASSERT_TRUE(started) << started.error();
        handle = std::move(started).value();
    }
    // Connected on both ends: the desktop has its handshake's answer and the stand-in has taken
    // the connection that send() writes to (a message sent between the two would be dropped).
    void start_online() {
        start();
        ASSERT_TRUE(eventually([&] { return handle->get_stats().connected; }))
            << handle->get_stats().last_error;
        ASSERT_TRUE(eventually([&] { return relay->connected(); }));
    }
    tunnel::TunnelStats stats() { return handle->get_stats(); }
    bool wait_status(const std::string& status, std::chrono::milliseconds timeout = 10s) {
        return eventually([&] { return stats().status == status; }, timeout);
    }
};

TunnelMessage request(const std::string& type, const std::string& id, const std::string& path = "") {
    TunnelMessage m = TunnelMessage::simple(type);
    m.request_id = id;
    m.path = path;
    return m;
}

// ---- handshake and status ------------------------------------------------------------------

TEST_F(TunnelTest, ConnectsWithQueryAndBearerAndReportsOnline) {
    ResourceItem item;
    item.id = "res_0123";
    item.name = "a.mp3";
    index->replace({item});
    start_online();
    const auto s = stats();
    EXPECT_EQ(s.status, "online");
    EXPECT_EQ(s.message, "中继隧道已连通");
    EXPECT_GE(s.latency_ms, 1u);
    EXPECT_EQ(s.last_heartbeat.size(), 8u);
    EXPECT_EQ(s.reconnect_attempts, 0u);
    EXPECT_EQ(relay->last_target(),
              "/api/v1/tunnel/ws?device_id=dev-1&device_name=My+PC&device_type=pc&token=tok-1");
    EXPECT_EQ(relay->last_authorization(), "Bearer tok-1");

    // The shared catalogue goes out once after the connect.
    auto sync = relay->next_of("sync_resources");
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->device_id, "dev-1");
    ASSERT_TRUE(sync->payload && sync->payload->is_array());
    EXPECT_EQ((*sync->payload)[0]["id"], "res_0123");
}

TEST_F(TunnelTest, EmptyCatalogueIsNotSentOnConnectButAnEmptySyncIs) {
    start_online();
    handle->sync_resources({});
    auto first = relay->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, "sync_resources");
    ASSERT_TRUE(first->payload);
    EXPECT_EQ(*first->payload, json::Json::array());
}

TEST_F(TunnelTest, RefusedTokenParksInAuthExpiredUntilReconnect) {
    relay->set_mode(Mode::Refuse401);
    start();
    ASSERT_TRUE(wait_status("auth_expired"));
    auto s = stats();
    EXPECT_EQ(s.message, "登录已失效，请重新登录");
    EXPECT_EQ(s.last_error.rfind("认证失败: ", 0), 0u) << s.last_error;
    EXPECT_NE(s.last_error.find("401"), std::string::npos);

    // No retry on its own; a catalogue only replaces the shared list. The supervisor takes its
    // commands in order: a pause before a retry would end at the first catalogue and try again
    // before taking the second, so once the second is in the list every retry has been made.
    ResourceItem item;
    item.id = "res_x";
    handle->sync_resources({item});
    handle->sync_resources({item, item});
    ASSERT_TRUE(eventually([&] { return index->copy().size() == 2; }));
    EXPECT_EQ(relay->handshakes(), 1);

    relay->set_mode(Mode::Accept);
    handle->reconnect_now();
    ASSERT_TRUE(eventually([&] { return stats().connected; }));
    EXPECT_EQ(relay->handshakes(), 2);
}

TEST_F(TunnelTest, OtherHandshakeFailuresAreRetriedWithGrowingCount) {
    relay->set_mode(Mode::Refuse404);
    start();
    ASSERT_TRUE(eventually([&] { return stats().reconnect_attempts >= 5; }));
    const auto s = stats();
    EXPECT_EQ(s.status, "reconnecting");
    EXPECT_EQ(s.last_error.rfind("WebSocket 握手失败: ", 0), 0u) << s.last_error;
    EXPECT_NE(s.last_error.find("404"), std::string::npos);
    EXPECT_NE(s.message.find("重连中 (第 "), std::string::npos);

    // New credentials reset the count and connect at once.
    relay->set_mode(Mode::Accept);
    handle->update_credentials({relay->url(), "tok-2", "dev-1", "My PC"});
    ASSERT_TRUE(eventually([&] { return stats().connected; }));
    EXPECT_EQ(stats().reconnect_attempts, 0u);
    EXPECT_EQ(relay->last_authorization(), "Bearer tok-2");
}

TEST_F(TunnelTest, SilentServerTimesOut) {
    relay->set_mode(Mode::Silent);
    options.timings.connect_timeout = 200ms;
    options.timings.short_pause = 5s;  // one attempt is enough
    start();
    ASSERT_TRUE(eventually([&] { return stats().last_error == "WebSocket 连接超时"; }));
    EXPECT_EQ(stats().reconnect_attempts, 1u);
}

TEST_F(TunnelTest, EmptyTokenParksOfflineUntilCredentialsArrive) {
    start("");
    ASSERT_TRUE(eventually([&] { return stats().message == "等待登录账号"; }));
    EXPECT_EQ(relay->handshakes(), 0);
    handle->update_credentials({relay->url(), "tok-3", "dev-1", "My PC"});
    ASSERT_TRUE(eventually([&] { return stats().connected; }));
    // Signing out parks it offline again.
    handle->update_credentials({relay->url(), "", "dev-1", "My PC"});
    ASSERT_TRUE(eventually([&] { return stats().message == "等待登录账号"; }));
    EXPECT_EQ(stats().status, "offline");
}

TEST_F(TunnelTest, UnreachableLoopbackRelayIsStartedAndPausesLong) {
    std::atomic<int> starts{0};
    options.local_relay.is_local = [](const std::string&) {
        return std::optional<std::pair<std::string, std::uint16_t>>({"127.0.0.1", 1});
    };
    options.local_relay.is_reachable = [](const std::string&, std::uint16_t) { return false; };
    options.local_relay.ensure_running = [&](const std::string&) -> Result<bool> {
        ++starts;
        return Error{"未找到本地服务端程序 larkhome-server"};
    };
    options.timings.long_pause = 100ms;
    options.timings.short_pause = 10s;  // would show if the refused connect paused short
    start("tok", "http://127.0.0.1:1");
    ASSERT_TRUE(eventually([&] { return starts >= 3; }));
    // Between attempts: the refused loopback relay is reported as not started.
    EXPECT_TRUE(eventually([&] {
        const auto s = stats();
        return s.message == "本地服务未启动" && s.last_error.find("Connection refused") != std::string::npos;
    }));
}

TEST_F(TunnelTest, CatalogueDuringPauseEndsThePause) {
    relay->set_mode(Mode::Refuse404);
    options.timings.short_pause = 60s;
    start();
    ASSERT_TRUE(eventually([&] { return stats().reconnect_attempts == 1; }));
    relay->set_mode(Mode::Accept);
    ResourceItem item;
    item.id = "res_p";
    handle->sync_resources({item});
    ASSERT_TRUE(eventually([&] { return stats().connected; }, 5s));
    auto sync = relay->next_of("sync_resources");
    ASSERT_TRUE(sync);
    EXPECT_EQ((*sync->payload)[0]["id"], "res_p");
}

// ---- heartbeat and connection loss ---------------------------------------------------------

TEST_F(TunnelTest, PingsOnTheHeartbeatAndPongUpdatesLatency) {
    options.timings.heartbeat = 100ms;
    relay->set_auto_pong(false);
    // The session connects after this instant, and its first ping follows a heartbeat later;
    // an instant taken after start_online() returns may already be late on a loaded machine.
    const auto before_start = std::chrono::steady_clock::now();
    start_online();
    auto ping = relay->next_of("ping");
    ASSERT_TRUE(ping);
    EXPECT_GE(std::chrono::steady_clock::now() - before_start, 100ms);
    EXPECT_EQ(write_tunnel_message_desktop(*ping), R"({"type":"ping"})");
    ASSERT_TRUE(relay->next_of("ping"));
    // A relay that never answers does not end the session.
    EXPECT_TRUE(stats().connected);
    relay->send(TunnelMessage::simple("pong"));
    ASSERT_TRUE(eventually([&] { return stats().latency_ms >= 1; }));
}

TEST_F(TunnelTest, CloseMessageAndDroppedConnectionLeadToReconnect) {
    // A long pause keeps each reason on show until the test has read it (a short one may be
    // over before a loaded machine polls); reconnect_now() then ends the pause.
    options.timings.short_pause = 60s;
    start_online();
    relay->send_close();
    ASSERT_TRUE(eventually([&] { return stats().last_error == "服务端主动关闭隧道"; }));
    handle->reconnect_now();
    ASSERT_TRUE(
        eventually([&] { return stats().connected && relay->handshakes() == 2 && relay->connected(); }));
    relay->drop();
    ASSERT_TRUE(eventually([&] {
        const auto e = stats().last_error;
        return e == "WebSocket 连接已关闭" || e.rfind("隧道读取异常: ", 0) == 0;
    }));
    handle->reconnect_now();
    ASSERT_TRUE(eventually([&] { return stats().connected && relay->handshakes() == 3; }));
}

// ---- relayed streams -----------------------------------------------------------------------

TEST_F(TunnelTest, StreamRangesAreClampedAndByteExact) {
    const std::string content = pattern(100'000);
    const fs::path file = shared / "song.flac";
    write_file(file, content);
    write_file(shared / "empty.bin", "");
    write_file(shared / "exact.bin", pattern(65'536));
    start_online();

    struct Case {
        const char* name;
        std::string path;
        std::int64_t start, end;
        std::size_t from, length;
    };
    const Case cases[] = {
        {"whole", file.string(), 0, 0, 0, 100'000},
        {"inner", file.string(), 10, 19, 10, 10},
        {"end past size", file.string(), 99'990, 200'000, 99'990, 10},
        {"end at size", file.string(), 5, 100'000, 5, 99'995},
        {"negative start", file.string(), -5, 9, 0, 10},
        {"negative end", file.string(), 99'000, -1, 99'000, 1000},
        {"start past end", file.string(), 100'000, 0, 0, 0},
        {"empty file", (shared / "empty.bin").string(), 0, 0, 0, 0},
        {"one full chunk", (shared / "exact.bin").string(), 0, 0, 0, 65'536},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "req-" + std::to_string(++n);
        TunnelMessage m = request("stream_request", id, c.path);
        m.resource_id = "u1_res_x";
        m.range_start = c.start;
        m.range_end = c.end;
        relay->send(m);
        auto messages = relay->collect_stream(id);
        ASSERT_FALSE(messages.empty()) << c.name;
        EXPECT_EQ(messages.back().type, "stream_end") << c.name;
        std::string got;
        for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
            EXPECT_EQ(messages[i].type, "stream_data");
            EXPECT_EQ(messages[i].resource_id, "u1_res_x");
            ASSERT_TRUE(messages[i].data);
            EXPECT_GE(messages[i].data->size(), 1u);
            EXPECT_LE(messages[i].data->size(), 65'536u);
            got += *messages[i].data;
        }
        const std::string source = read_file(c.path);
        EXPECT_EQ(got.size(), c.length) << c.name;
        EXPECT_TRUE(got == source.substr(std::min(c.from, source.size()), c.length)) << c.name;
        if (std::string(c.name) == "one full chunk") {
            EXPECT_EQ(messages.size(), 2u);
        }
    }
}

// Drops the file's pages from the page cache; false when they stay (a file system that keeps
// everything in memory).
bool evict_from_memory(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    char byte;
    iovec one{&byte, 1};
    const bool evicted = ::preadv2(fd, &one, 1, 0, RWF_NOWAIT) < 0 && errno == EAGAIN;
    ::close(fd);
    return evicted;
}

// Data the page cache holds is read on the stream's thread; a file that would have to come
// from the disk is read on the blocking pool. Both give the same bytes in the same chunks.
TEST_F(TunnelTest, FilesInMemoryAndOnDiskStreamTheSameBytes) {
    const std::string content = pattern(5 * 65'536 + 123);  // two batches, a short last chunk
    write_file(shared / "cached.bin", content);
    write_file(shared / "cold.bin", content);
    if (!evict_from_memory(shared / "cold.bin")) GTEST_SKIP() << "the page cache keeps the file";
    start_online();
    for (const char* name : {"cold.bin", "cached.bin"}) {
        relay->send(request("stream_request", name, (shared / name).string()));
        auto messages = relay->collect_stream(name);
        ASSERT_FALSE(messages.empty()) << name;
        EXPECT_EQ(messages.back().type, "stream_end") << name;
        ASSERT_EQ(messages.size(), 7u) << name;
        std::string got;
        for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
            ASSERT_TRUE(messages[i].data) << name;
            EXPECT_EQ(messages[i].data->size(), i < 5 ? 65'536u : 123u) << name << " " << i;
            got += *messages[i].data;
        }
        EXPECT_TRUE(got == content) << name;
    }
}

TEST_F(TunnelTest, RefusedOrMissingPathsAnswerStreamError) {
    write_file(tmp / "outside.txt", "secret");
    start_online();
    struct Case {
        std::string path;
        const char* text_start;
    };
    const Case cases[] = {
        {(tmp / "outside.txt").string(), "安全隔离拦截: "},
        {(shared / "gone.mp3").string(), "无法解析目标文件路径 ["},
        {"", "请求路径为空"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "err-" + std::to_string(++n);
        relay->send(request("stream_request", id, c.path));
        auto messages = relay->collect_stream(id);
        ASSERT_EQ(messages.size(), 1u) << c.path;
        EXPECT_EQ(messages[0].type, "stream_error");
        ASSERT_TRUE(messages[0].payload) << c.path;
        EXPECT_EQ((*messages[0].payload)["error"].get<std::string>().rfind(c.text_start, 0), 0u)
            << (*messages[0].payload)["error"];
    }
    // A folder passes the sandbox but is not a readable file: the open's failure is the reason.
    fs::create_directories(shared / "folder");
    relay->send(request("stream_request", "dir", (shared / "folder").string()));
    auto messages = relay->collect_stream("dir");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, "stream_error");
    ASSERT_TRUE(messages[0].payload);
    EXPECT_EQ((*messages[0].payload)["error"].get<std::string>().rfind("打开文件失败: ", 0), 0u)
        << (*messages[0].payload)["error"];
}

TEST_F(TunnelTest, AbortStopsAStreamAndGarbageIsSkipped) {
    const std::size_t size = 48 * 1024 * 1024;
    write_file(shared / "big.bin", pattern(size));
    start_online();
    relay->send_raw("this is not json");
    relay->send_raw(R"({"type":"stream_request","request_id":"x","request_id":"y"})");
    relay->send(request("stream_request", "big", (shared / "big.bin").string()));
    auto first = relay->next_of("stream_data");
    ASSERT_TRUE(first);
    relay->send(request("stream_abort", "big"));
    relay->send(request("stream_abort", "never-requested"));
    // Whatever was already queued may still arrive, but the stream never completes.
    std::size_t bytes = first->data->size();
    bool ended = false;
    for (;;) {
        auto m = relay->next(1s);
        if (!m) break;
        if (m->request_id != "big") continue;
        if (m->type == "stream_end" || m->type == "stream_error") ended = true;
        if (m->data) bytes += m->data->size();
    }
    EXPECT_FALSE(ended);
    EXPECT_LT(bytes, size);
    EXPECT_TRUE(stats().connected);
}

// Descriptors of this process open on `file`.
std::size_t open_descriptors(const fs::path& file) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_error;
        if (fs::read_symlink(entry.path(), link_error) == file) ++count;
    }
    return count;
}

// A relay that asks for more streams than run at once: the ones past the running places wait
// without opening their file, the ones past the line are refused at once, and each waiting
// stream opens its file only when a running one goes.
TEST_F(TunnelTest, StreamsPastTheLineAreRefusedAndWaitingOnesHoldNoFile) {
    options.timings.streams_running = 2;
    options.timings.streams_waiting = 3;
    options.timings.send_timeout = 60s;  // the writer waits for the relay that stopped reading
    const fs::path big = shared / "big.bin";
    const std::string content = pattern(32 * 1024 * 1024);
    write_file(big, content);
    start_online();
    relay->set_reading(false);
    auto ask = [&](const std::string& id, std::int64_t start, std::int64_t end) {
        TunnelMessage m = request("stream_request", id, big.string());
        m.range_start = start;
        m.range_end = end;
        relay->send(m);
    };
    ask("run-1", 0, 0);
    ask("run-2", 0, 0);
    ask("wait-1", 0, 99'999);
    ask("wait-2", 10, 19);
    ask("wait-3", 0, 0);
    ask("refused-1", 0, 0);
    ask("refused-2", 0, 0);
    // Messages are handled in order: once this upload's file exists, all seven were.
    TunnelMessage marker = request("upload_start", "marker");
    marker.payload = json::Json{{"category", "file"}, {"filename", "marker.bin"}};
    relay->send(marker);
    ASSERT_TRUE(
        eventually([&] { return fs::exists(sandbox->documents()) && !fs::is_empty(sandbox->documents()); }));
    ASSERT_TRUE(eventually([&] { return open_descriptors(big) == 2; }));
    EXPECT_FALSE(eventually([&] { return open_descriptors(big) > 2; }, 300ms));

    // A waiting stream aborted never opens its file; a running one aborted lets the next in
    // line run (the two short ones read all they need at once and let go of the file).
    relay->send(request("stream_abort", "wait-3"));
    relay->send(request("stream_abort", "run-1"));
    EXPECT_TRUE(eventually([&] { return open_descriptors(big) == 1; }));

    relay->set_reading(true);
    std::map<std::string, std::string> bytes;
    std::map<std::string, std::vector<std::string>> types;
    std::set<std::string> finished;
    const std::set<std::string> expected = {"run-2", "wait-1", "wait-2", "refused-1", "refused-2"};
    while (finished != expected) {
        auto m = relay->next(10s);
        ASSERT_TRUE(m) << finished.size();
        types[m->request_id].push_back(m->type);
        if (m->data) bytes[m->request_id] += *m->data;
        if (m->type == "stream_end" || m->type == "stream_error") finished.insert(m->request_id);
        if (m->type == "stream_error") {
            ASSERT_TRUE(m->payload) << m->request_id;
            EXPECT_EQ((*m->payload)["error"].get<std::string>().rfind("电脑端正忙", 0), 0u)
                << m->payload->dump();
        }
    }
    for (const char* id : {"refused-1", "refused-2"})
        EXPECT_EQ(types[id], std::vector<std::string>{"stream_error"}) << id;
    EXPECT_EQ(types["run-2"].back(), "stream_end");
    EXPECT_TRUE(bytes["run-2"] == content);
    EXPECT_EQ(types["wait-1"].back(), "stream_end");
    EXPECT_TRUE(bytes["wait-1"] == content.substr(0, 100'000));
    EXPECT_EQ(types["wait-2"], (std::vector<std::string>{"stream_data", "stream_end"}));
    EXPECT_EQ(bytes["wait-2"], content.substr(10, 10));
    EXPECT_EQ(types.count("wait-3"), 0u);
    EXPECT_TRUE(eventually([&] { return open_descriptors(big) == 0; }));

    // With the line empty again, a new stream is served.
    ask("after", 0, 9);
    auto after = relay->collect_stream("after");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().type, "stream_end");
    EXPECT_TRUE(stats().connected);
}

TEST_F(TunnelTest, ReconnectDuringStreamAndUploadLeavesNothingBehind) {
    write_file(shared / "big.bin", pattern(16 * 1024 * 1024));
    start_online();
    TunnelMessage start_msg = request("upload_start", "up");
    start_msg.payload = json::Json{{"category", "audio"}, {"file_size", 10}, {"filename", "x.mp3"}};
    relay->send(start_msg);
    TunnelMessage chunk = request("upload_chunk", "up");
    chunk.data = "hello";
    relay->send(chunk);
    relay->send(request("stream_request", "s", (shared / "big.bin").string()));
    ASSERT_TRUE(relay->next_of("stream_data"));
    handle->reconnect_now();
    ASSERT_TRUE(eventually([&] { return relay->handshakes() == 2 && stats().connected; }));
    // The half-received upload is gone, not left for the scanner.
    EXPECT_TRUE(eventually([&] { return fs::is_empty(sandbox->audios()); }));
    relay->clear_received();
    auto m = relay->next(500ms);
    EXPECT_TRUE(!m || m->request_id != "s" || m->type == "stream_data");
}

// A relay that sets an allowance gets no byte past it: the stream waits while another stream
// of the session runs to its end, and goes on from the byte it reached with each
// "stream_credit" (a smaller one changes nothing).
TEST_F(TunnelTest, StreamKeepsToTheRelaysAllowance) {
    const std::string film = pattern(1'000'000);
    write_file(shared / "film.mkv", film);
    write_file(shared / "song.flac", pattern(300'000));
    start_online();
    TunnelMessage held = request("stream_request", "held", (shared / "film.mkv").string());
    held.total_size = 100'000;
    relay->send(held);
    std::string got;
    auto take_held = [&](std::size_t until) {
        while (got.size() < until) {
            auto m = relay->next();
            ASSERT_TRUE(m) << "stopped at " << got.size();
            if (m->request_id != "held") continue;
            ASSERT_EQ(m->type, "stream_data");
            got += *m->data;
        }
        EXPECT_EQ(got.size(), until) << "sent past its allowance";
    };
    ASSERT_NO_FATAL_FAILURE(take_held(100'000));

    // The waiting stream holds nothing back: another one runs whole, and nothing of the first
    // comes meanwhile.
    relay->send(request("stream_request", "free", (shared / "song.flac").string()));
    std::string other;
    for (;;) {
        auto m = relay->next();
        ASSERT_TRUE(m);
        EXPECT_NE(m->request_id, "held") << m->type;
        if (m->request_id != "free") continue;
        if (m->type != "stream_data") break;
        other += *m->data;
    }
    EXPECT_TRUE(other == pattern(300'000));

    const std::int64_t allowances[] = {50'000, 300'000, 1'000'000};
    for (std::int64_t allowed : allowances) {
        TunnelMessage credit = request("stream_credit", "held");
        credit.total_size = allowed;
        relay->send(credit);
    }
    ASSERT_NO_FATAL_FAILURE(take_held(film.size()));
    auto end = relay->next_of("stream_end");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->request_id, "held");
    EXPECT_TRUE(got == film);
}

// ---- lyrics --------------------------------------------------------------------------------

TEST_F(TunnelTest, LyricRequestsAnswerWithTheSideFileOrNothing) {
    write_file(shared / "song.mp3", "ID3");
    write_file(shared / "song.lrc", "[00:01.00]你好\n");
    write_file(shared / "plain.mp3", "ID3");
    write_file(tmp / "out.mp3", "ID3");
    write_file(tmp / "out.lrc", "[00:01.00]secret\n");
    start_online();
    struct Case {
        std::string path;
        bool has_lyric;
    };
    const Case cases[] = {{(shared / "song.mp3").string(), true},
                          {(shared / "plain.mp3").string(), false},
                          {(tmp / "out.mp3").string(), false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "lyr-" + std::to_string(++n);
        relay->send(request("lyric_request", id, c.path));
        auto answer = relay->next_of("lyric_response");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->request_id, id);
        ASSERT_TRUE(answer->payload);
        const std::string lyric = (*answer->payload)["lyric"];
        if (c.has_lyric)
            EXPECT_NE(lyric.find("你好"), std::string::npos) << lyric;
        else
            EXPECT_EQ(lyric, "");
    }
}

// ---- types the session does not handle -----------------------------------------------------

TEST(TunnelDispatch, HandlesEveryTypeTheRelaySends) {
    for (const auto& fault : handled_kinds_faults(TunnelSide::Desktop, tunnel::kDesktopHandledKinds))
        ADD_FAILURE() << fault;
}

// Keeps the tunnel's log lines from before the session starts until after it has stopped.
class TunnelLogTest : public TunnelTest {
protected:
    std::shared_ptr<spdlog::logger> log = larkhome::log::target("larkhome_tovu::tunnel");
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> lines =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);

    void SetUp() override {
        TunnelTest::SetUp();
        log->sinks().push_back(lines);
    }
    void TearDown() override {
        TunnelTest::TearDown();
        std::erase(log->sinks(), lines);
    }
    std::size_t count(std::string_view text) {
        std::size_t n = 0;
        for (const auto& line : lines->last_formatted()) n += line.find(text) != std::string::npos;
        return n;
    }
    // Waits until the session has handled everything sent before: a request it must answer.
    void sync(const std::string& id) {
        relay->send(request("stream_request", id));
        auto answer = relay->collect_stream(id);
        ASSERT_FALSE(answer.empty());
        ASSERT_EQ(answer.back().type, "stream_error");
    }
};

TEST_F(TunnelLogTest, TypesItDoesNotHandleAreDroppedAndLoggedOncePerSession) {
    constexpr std::string_view kLine = "忽略未处理的隧道消息类型";
    start_online();
    // Each type the desktop lists as handled reaches its case.
    for (TunnelKind kind : tunnel::kDesktopHandledKinds)
        relay->send(request(std::string(tunnel_type_info(kind).type), "probe"));
    sync("sync-1");
    EXPECT_EQ(count(kLine), 0u);

    // Unknown types, a type in another case and the desktop's own types: one line, naming the
    // first (so none of the types above was taken for one).
    for (const char* type : {"bogus", "Pong", "stream_data", "ping", "sync_resources", "bogus"})
        relay->send(request(type, "x"));
    sync("sync-2");
    EXPECT_EQ(count(kLine), 1u);
    EXPECT_EQ(count(std::string(kLine) + ": \"bogus\""), 1u);
    EXPECT_TRUE(stats().connected);
    EXPECT_EQ(relay->handshakes(), 1);
}

// ---- uploads -------------------------------------------------------------------------------

class UploadTest : public TunnelTest {
protected:
    void upload(const std::string& id, const json::Json& description, const std::string& content,
                std::int64_t total_size, std::size_t piece = 131'072) {
        TunnelMessage start_msg = request("upload_start", id);
        start_msg.total_size = total_size;
        start_msg.payload = description;
        relay->send(start_msg);
        for (std::size_t off = 0; off < content.size(); off += piece) {
            TunnelMessage chunk = request("upload_chunk", id);
            chunk.range_start = static_cast<std::int64_t>(off);
            chunk.data = content.substr(off, piece);
            relay->send(chunk);
        }
        TunnelMessage end = request("upload_end", id);
        end.total_size = total_size;
        end.payload = description;
        relay->send(end);
    }
    static json::Json description(const std::string& category, const std::string& name, std::size_t size) {
        return json::Json{{"category", category}, {"file_size", size}, {"filename", name}};
    }
    std::optional<TunnelMessage> answer(const std::string& id) {
        for (;;) {
            auto m = relay->next(10s);
            if (!m) return std::nullopt;
            if (m->request_id == id) return m;
        }
    }
};

TEST_F(UploadTest, StoredUnderAFreeNameInTheCategoryFolder) {
    start_online();
    const std::string content = pattern(300'000);
    upload("u1", description("audio", "song.mp3", content.size()), content, content.size());
    auto ack = answer("u1");
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->type, "upload_ack") << (ack->payload ? ack->payload->dump() : "");
    EXPECT_EQ(fs::path(ack->path), sandbox->audios() / "song.mp3");
    EXPECT_TRUE(read_file(ack->path) == content);
    // The acknowledgement goes out first, then the path is stored and the counter raised.
    ASSERT_TRUE(eventually([&] { return handle->upload_count() == 1; }));
    EXPECT_EQ(handle->take_last_upload_path(), ack->path);
    EXPECT_FALSE(handle->take_last_upload_path());

    // The same name again lands beside it; two finished uploads raise the counter by two and
    // leave only the newer path.
    upload("u2", description("Audio", "../../song.mp3", 5), "abcde", 5);
    upload("u3", description("image", "photo.jpg", 3), "xyz", 3);
    auto ack2 = answer("u2");
    auto ack3 = answer("u3");
    ASSERT_TRUE(ack2 && ack3);
    EXPECT_EQ(fs::path(ack2->path), sandbox->audios() / "song_1.mp3");
    EXPECT_EQ(fs::path(ack3->path), sandbox->images() / "photo.jpg");
    ASSERT_TRUE(eventually([&] { return handle->upload_count() == 3; }));
    EXPECT_EQ(handle->take_last_upload_path(), ack3->path);

    // No description at all: "upload.bin" among the documents; a size of 0 is not checked.
    upload("u4", json::Json(), "data", 0);
    auto ack4 = answer("u4");
    ASSERT_TRUE(ack4);
    EXPECT_EQ(fs::path(ack4->path), sandbox->documents() / "upload.bin");
    // Nothing hidden is left behind.
    for (const auto& dir : {sandbox->audios(), sandbox->images(), sandbox->documents()})
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

TEST_F(UploadTest, ShortUploadIsRefusedAndRemoved) {
    start_online();
    upload("short", description("video", "clip.mp4", 1000), "only a part", 1000);
    auto error = answer("short");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, "upload_error");
    ASSERT_TRUE(error->payload);
    EXPECT_NE((*error->payload)["error"].get<std::string>().find("1000"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(sandbox->videos()));

    // An end for an unknown id gets no answer; a second end for a finished one neither.
    upload("ok", description("video", "clip.mp4", 2), "ab", 2);
    ASSERT_EQ(answer("ok")->type, "upload_ack");
    relay->send(request("upload_end", "ok"));
    relay->send(request("upload_end", "unknown"));
    relay->send(request("lyric_request", "marker", "/nonexistent"));
    auto next = relay->next();  // nothing answers the two ends: the lyric reply comes first
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type, "lyric_response");
    EXPECT_EQ(next->request_id, "marker");
    // Messages are handled in order and an upload is counted before its ack goes out, so by
    // the lyric reply both ends have been handled: no second count, no waiting needed.
    EXPECT_EQ(handle->upload_count(), 1u);
}

// At most kMaxUploads uploads are in progress at once; the next is refused as busy before
// anything is written, and a finished one makes room again. A repeated id is no new upload.
TEST_F(UploadTest, UploadsBeyondTheLimitAreRefusedAsBusyAndLeaveNothing) {
    start_online();
    auto start_upload = [&](const std::string& id) {
        TunnelMessage start_msg = request("upload_start", id);
        start_msg.total_size = 2;
        start_msg.payload = description("image", id + ".jpg", 2);
        relay->send(start_msg);
    };
    auto files_in_images = [&] {
        return std::distance(fs::directory_iterator(sandbox->images()), fs::directory_iterator());
    };
    for (std::size_t i = 0; i < tunnel::kMaxUploads; ++i) start_upload("open-" + std::to_string(i));
    start_upload("open-3");  // the same id again: replaces, takes no new place
    start_upload("one-too-many");
    auto busy = answer("one-too-many");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->type, "upload_error");
    ASSERT_TRUE(busy->payload);
    EXPECT_EQ((*busy->payload)["error"].get<std::string>().rfind("电脑端正忙", 0), 0u)
        << busy->payload->dump();
    EXPECT_EQ(files_in_images(), static_cast<long>(tunnel::kMaxUploads));  // its chunks will find no file
    TunnelMessage chunk = request("upload_chunk", "one-too-many");
    chunk.data = "xy";
    relay->send(chunk);
    relay->send(request("upload_end", "one-too-many"));

    upload("open-0", description("image", "open-0.jpg", 2), "ab", 2);  // start again, then finish
    ASSERT_EQ(answer("open-0")->type, "upload_ack");
    upload("after", description("image", "after.jpg", 2), "cd", 2);
    auto ack = answer("after");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, "upload_ack");
    EXPECT_EQ(fs::path(ack->path), sandbox->images() / "after.jpg");
    EXPECT_FALSE(fs::exists(sandbox->images() / "one-too-many.jpg"));
    // The unfinished ones go with the session, hidden files and all.
    handle->reconnect_now();
    ASSERT_TRUE(eventually([&] { return relay->handshakes() == 2 && stats().connected; }));
    EXPECT_TRUE(eventually([&] { return files_in_images() == 2; }));
}

// Uploads that trickle hold every place only until a new upload needs one: the one furthest
// behind the least rate gives its place up and hears so at once, its partial file removed. An
// upload that keeps up is never the one dropped.
TEST_F(UploadTest, TricklingUploadsGiveTheirPlaceUpAndAreAnswered) {
    options.timings.upload_window = 300ms;
    options.timings.upload_min_rate = 1'000'000;  // a byte earns a microsecond
    start_online();
    auto begin = [&](const std::string& id) {
        TunnelMessage start_msg = request("upload_start", id);
        start_msg.payload = description("image", id + ".jpg", 0);
        relay->send(start_msg);
    };
    auto send_bytes = [&](const std::string& id, const std::string& bytes) {
        TunnelMessage chunk = request("upload_chunk", id);
        chunk.data = bytes;
        relay->send(chunk);
    };
    auto hidden_files = [&] {
        return std::distance(fs::directory_iterator(sandbox->images()), fs::directory_iterator());
    };
    const std::size_t slow = tunnel::kMaxUploads - 1;
    for (std::size_t i = 0; i < slow; ++i) begin("slow-" + std::to_string(i));
    begin("steady");
    std::string steady;  // what the steady one sent so far

    // A phone retries its upload until the desktop has room; meanwhile every trickler sends a
    // byte, and the steady upload 20 KB (20 ms worth at the least rate).
    std::set<std::string> dropped;
    auto upload_with_retries = [&](const std::string& name) -> std::optional<TunnelMessage> {
        for (int attempt = 0; attempt < 2'000; ++attempt) {
            for (std::size_t i = 0; i < slow; ++i) send_bytes("slow-" + std::to_string(i), "x");
            const std::string piece = pattern(20'000);
            send_bytes("steady", piece);
            steady += piece;
            const std::string id = name + "-" + std::to_string(attempt);
            upload(id, description("image", name + ".jpg", 3), "abc", 3);
            for (;;) {
                auto m = relay->next(10s);
                if (!m) return std::nullopt;
                if (m->request_id.rfind("slow-", 0) == 0 && m->type == "upload_error") {
                    EXPECT_TRUE(m->payload && (*m->payload)["error"].get<std::string>().find("上传过慢") !=
                                                  std::string::npos);
                    dropped.insert(m->request_id);
                    continue;
                }
                EXPECT_NE(m->request_id, "steady") << m->type;
                if (m->request_id != id) continue;
                if (m->type == "upload_ack") return m;
                EXPECT_EQ((*m->payload)["error"].get<std::string>().rfind("电脑端正忙", 0), 0u);
                break;  // busy: try again
            }
        }
        return std::nullopt;
    };
    auto first = upload_with_retries("first");
    ASSERT_TRUE(first) << "never found room";
    EXPECT_EQ(fs::path(first->path), sandbox->images() / "first.jpg");
    EXPECT_EQ(dropped.size(), 1u);
    // The finished one's place is free again: one place needed, one upload dropped in all.
    auto second = upload_with_retries("second");
    ASSERT_TRUE(second);
    EXPECT_EQ(dropped.size(), 1u);
    EXPECT_EQ(read_file(second->path), "abc");

    // The dropped ones' later bytes and end find nothing; the steady one finishes whole.
    for (const auto& id : dropped) {
        send_bytes(id, "y");
        relay->send(request("upload_end", id));
    }
    TunnelMessage end = request("upload_end", "steady");
    end.total_size = static_cast<std::int64_t>(steady.size());
    relay->send(end);
    auto ack = answer("steady");
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->type, "upload_ack") << (ack->payload ? ack->payload->dump() : "");
    EXPECT_TRUE(read_file(ack->path) == steady);
    // The two finished uploads, the steady one and the tricklers still going.
    EXPECT_EQ(hidden_files(), static_cast<long>(3 + slow - 1));
}

// Text from the relay never forges a line of the desktop's log: an upload's category and a
// stream's path are escaped, and an upload's name is stored with its control characters
// replaced.
TEST_F(UploadTest, RelayTextIsEscapedInTheLogAndNamesLoseControlCharacters) {
    LogCapture log;
    start_online();
    const char raw_name[] = "evil\n[info] forged line\r\0.jpg";
    const std::string name(raw_name, sizeof raw_name - 1);
    upload("ctl", description("image\n[info] forged", name, 3), "abc", 3);
    auto ack = answer("ctl");
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->type, "upload_ack") << (ack->payload ? ack->payload->dump() : "");
    EXPECT_EQ(fs::path(ack->path), sandbox->documents() / "evil_[info] forged line__.jpg");
    relay->send(request("stream_request", "s", "/nowhere\n[warn] forged"));
    ASSERT_TRUE(relay->next_of("stream_error"));
    ASSERT_TRUE(eventually([&] { return log.contains("🎉") && log.contains("/nowhere\\x0a[warn] forged"); }));
    EXPECT_TRUE(log.contains("[image\\x0a[info] forged]"));
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find_first_of(std::string("\n\r\0", 3)), std::string::npos) << line;
}

TEST_F(UploadTest, FolderThatCannotBeWrittenAnswersUploadError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    start_online();
    ::chmod(sandbox->documents().c_str(), 0500);
    upload("ro", description("file", "a.txt", 3), "abc", 3);
    auto error = answer("ro");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, "upload_error");
    // Its chunks and end are ignored: no second answer.
    EXPECT_FALSE(relay->next(300ms).has_value() && relay->next(1ms)->request_id == "ro");
    ::chmod(sandbox->documents().c_str(), 0700);
}

}  // namespace
}  // namespace larkhome::test
