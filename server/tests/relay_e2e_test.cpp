// End-to-end tests of the tunnel broker and the relayed file requests: the
// real larkhome-server process on a loopback port with a temporary SQLite
// file, a scripted desktop speaking the tunnel message format over a real
// WebSocket, and a phone making real HTTP requests.
#include "relay_harness.h"
#include "test_support.h"
#include "tunnel/read_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>

using namespace larkhome;
using namespace larkhome::relay_harness;

namespace {

namespace fs = std::filesystem;

// Lines of `log` that hold every one of `parts`.
std::size_t CountLines(const std::string& log, std::initializer_list<std::string_view> parts) {
    std::size_t count = 0;
    std::string_view rest = log;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        if (std::all_of(parts.begin(), parts.end(),
                        [&](std::string_view p) { return line.find(p) != line.npos; }))
            ++count;
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return count;
}

fs::path MakeTempDir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("larkhome-relay-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// One relay with the built limits and one with short ones (silence, late
// lyric, a queue that overflows), shared by all tests; each test uses its own account.
struct Relays {
    fs::path dir;
    std::unique_ptr<RelayProcess> normal;
    std::unique_ptr<RelayProcess> fast;
    std::unique_ptr<RelayProcess> budget;  // a 1 MiB reply budget, and no other limit in its way
};
Relays* g_relays = nullptr;

class RelayE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_relays = new Relays;
        g_relays->dir = MakeTempDir("e2e");
        fs::create_directories(g_relays->dir / "normal");
        fs::create_directories(g_relays->dir / "fast");
        g_relays->normal = std::make_unique<RelayProcess>(LARKHOME_SERVER_BINARY, g_relays->dir / "normal");
        g_relays->fast = std::make_unique<RelayProcess>(
            LARKHOME_SERVER_BINARY, g_relays->dir / "fast",
            // Short limits, yet long enough for a desktop's first chunk under ThreadSanitizer.
            std::map<std::string, std::string>{{"STREAM_IDLE_TIMEOUT_MS", "1000"},
                                               {"LYRIC_TIMEOUT_MS", "300"},
                                               {"TUNNEL_QUEUE_FULL_WAIT_MS", "200"},
                                               {"TUNNEL_WRITE_TIMEOUT_MS", "300"},
                                               {"TUNNEL_REPLY_QUEUE", "4"}});
        fs::create_directories(g_relays->dir / "budget");
        g_relays->budget = std::make_unique<RelayProcess>(
            LARKHOME_SERVER_BINARY, g_relays->dir / "budget",
            std::map<std::string, std::string>{{"REPLY_BUDGET_MB", "1"},
                                               {"TUNNEL_REPLY_QUEUE", "100000"},
                                               {"TUNNEL_QUEUE_FULL_WAIT_MS", "120000"},
                                               {"WRITE_TIMEOUT_MS", "120000"}});
    }
    static void TearDownTestSuite() {
        g_relays->normal.reset();
        g_relays->fast.reset();
        g_relays->budget.reset();
        if (!std::getenv("LARKHOME_KEEP_TEST_DIRS")) fs::remove_all(g_relays->dir);
        delete g_relays;
        g_relays = nullptr;
    }

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = std::string(info->name());
        for (auto& c : name_)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        files_ = g_relays->dir / ("files_" + name_);
        uploads_ = g_relays->dir / ("uploads_" + name_);
        fs::create_directories(files_);
        fs::create_directories(uploads_);
    }

    void TearDown() override {
        if (HasFailure()) {
            (void)std::fprintf(stderr, "---- normal relay log ----\n%s\n---- fast relay log ----\n%s\n",
                               g_relays->normal->log().c_str(), g_relays->fast->log().c_str());
            (void)std::fprintf(stderr, "---- budget relay log ----\n%s\n", g_relays->budget->log().c_str());
        }
    }

    // Signs in a fresh account on `relay`, connects a desktop and reports one file.
    std::unique_ptr<ScriptedDesktop> Desktop(RelayProcess& relay, const std::string& device_id = "desk-1") {
        if (token_.empty()) token_ = RegisterAndLogin(relay.port(), Username());
        ScriptedDesktop::Options options;
        options.device_id = device_id;
        options.upload_dir = uploads_;
        auto d = std::make_unique<ScriptedDesktop>(relay.port(), token_, options);
        EXPECT_EQ(d->Connect(), 101);
        return d;
    }

    // Waits until the relay's read loop serves this tunnel (a ping is answered),
    // so the session is registered.
    static void WaitServed(ScriptedDesktop& desktop) {
        const std::size_t before = desktop.ReceivedOfType("pong").size();
        desktop.Send(TunnelMessage::simple("ping"));
        ASSERT_TRUE(WaitFor([&] { return desktop.ReceivedOfType("pong").size() > before; }));
    }

    ResourceItem AddFile(const std::string& name, const std::string& bytes,
                         const std::string& device_id = "desk-1", const std::string& mime = "audio/mpeg") {
        fs::path p = files_ / name;
        WriteFile(p, bytes);
        ResourceItem item;
        item.id = "res_" + std::to_string(std::hash<std::string>{}(name) % 100000000);
        item.user_id = 1;
        item.device_id = device_id;
        item.name = name;
        item.folder = "files";
        item.type = "audio";
        item.path = p.string();
        item.size = bytes.size();
        item.mime_type = mime;
        return item;
    }

    // The relay's catalogue of this account.
    json::Json Catalogue(RelayProcess& relay) {
        return Http(relay.port(), "GET", "/api/v1/resources?page_size=500", Bearer(token_)).json();
    }
    std::size_t CatalogueSize(RelayProcess& relay) {
        auto j = Catalogue(relay);
        return j.is_object() && j["items"].is_array() ? j["items"].size() : 0;
    }
    // Waits until the relay lists `n` resources; returns the server id of the first.
    std::string WaitCatalogue(RelayProcess& relay, std::size_t n) {
        EXPECT_TRUE(WaitFor([&] { return CatalogueSize(relay) == n; })) << Catalogue(relay).dump();
        auto j = Catalogue(relay);
        return n > 0 ? j["items"][0]["id"].get<std::string>() : std::string();
    }
    std::optional<bool> DeviceOnline(RelayProcess& relay, const std::string& device_id) {
        auto j = Http(relay.port(), "GET", "/api/v1/devices", Bearer(token_)).json();
        const json::Json* list = &j;
        if (j.is_object() && j.contains("devices")) list = &j["devices"];
        if (j.is_object() && j.contains("items")) list = &j["items"];
        if (!list->is_array()) return std::nullopt;
        for (auto& d : *list)
            if (d.value("id", "") == device_id) return d.value("is_online", false);
        return std::nullopt;
    }

    // A fresh account name (at most 32 characters).
    static std::string Username() {
        static int counter = 0;
        return "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    }

    // The budget relay's case, with a desktop that keeps to its allowances or one that knows none.
    void ExpectBudgetHoldsBackIdlePhones(bool honour);

    std::string name_;
    std::string token_;
    fs::path files_;
    fs::path uploads_;
};

// ---------------------------------------------------------------- streams

TEST_F(RelayE2E, RangeTableByteForByte) {
    auto& relay = *g_relays->normal;
    auto desktop = Desktop(relay);
    const std::string bytes = PatternBytes(3 * 1024 * 1024 + 123, 7);
    desktop->SyncCatalogue({AddFile("big.mp3", bytes)});
    const std::string id = WaitCatalogue(relay, 1);
    const std::int64_t size = static_cast<std::int64_t>(bytes.size());
    const std::string total = "/" + std::to_string(size);

    struct Case {
        std::string range;  // "" = no header
        int status;
        std::int64_t first, last;
    };
    const std::vector<Case> cases = {
        {"", 200, 0, size - 1},
        {"bytes=0-", 206, 0, size - 1},
        {"bytes=100-", 206, 100, size - 1},
        {"bytes=100-199999", 206, 100, 199999},
        {"bytes=-300", 206, size - 300, size - 1},
        {"bytes=-99999999", 206, 0, size - 1},
        {"bytes=1000-99999999", 206, 1000, size - 1},
        {"bytes=500-100", 206, 500, size - 1},
        {"bytes=0-0", 206, 0, 0},
        {"bytes=0-99,200-299", 206, 0, size - 1},
        {"items=0-10", 200, 0, size - 1},
        {"bytes", 200, 0, size - 1},
        {"bytes=" + std::to_string(size) + "-", 416, 0, -1},
        {"bytes=" + std::to_string(size + 10) + "-" + std::to_string(size + 20), 416, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Range: " + c.range);
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.range.empty()) headers.emplace_back("Range", c.range);
        auto r = Http(relay.port(), "GET", "/api/v1/resources/" + id + "/stream", Bearer(token_, headers));
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 416) {
            EXPECT_EQ(r.header("content-range"), "bytes */" + std::to_string(size));
            continue;
        }
        EXPECT_TRUE(r.complete);
        const std::size_t len = static_cast<std::size_t>(c.last - c.first + 1);
        EXPECT_EQ(r.header("content-length"), std::to_string(len));
        EXPECT_EQ(r.header("accept-ranges"), "bytes");
        EXPECT_EQ(r.header("content-type"), "audio/mpeg");
        if (c.status == 206)
            EXPECT_EQ(r.header("content-range"),
                      "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + total);
        else
            EXPECT_EQ(r.header("content-range"), "");
        ASSERT_EQ(r.body.size(), len);
        EXPECT_TRUE(r.body == bytes.substr(static_cast<std::size_t>(c.first), len));
    }
    // Each stream asked the desktop for the range it announced.
    auto requests = desktop->ReceivedOfType("stream_request");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].range_start, 0);
    EXPECT_EQ(requests[0].range_end, size - 1);
    EXPECT_EQ(requests[0].resource_id, id);
    EXPECT_EQ(requests[0].path, (files_ / "big.mp3").string());
}

TEST_F(RelayE2E, HeadAndDownloadHeaders) {
    auto& relay = *g_relays->normal;
    auto desktop = Desktop(relay);
    const std::string bytes = PatternBytes(5000, 3);
    desktop->SyncCatalogue({AddFile("My \"song\" \xE9\x9F\xB3\xE4\xB9\x90.mp3", bytes, "desk-1", "")});
    const std::string id = WaitCatalogue(relay, 1);
    const std::string disposition =
        "inline; filename=\"My \\\"song\\\" __.mp3\"; filename*=UTF-8''My%20%22song%22%20%E9%9F%B3%E4%B9%90.mp3";

    auto head = Http(relay.port(), "HEAD", "/api/v1/resources/" + id + "/stream",
                     Bearer(token_, {{"Range", "bytes=10-"}}));
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("content-length"), "4990");
    EXPECT_EQ(head.header("content-range"), "bytes 10-4999/5000");
    EXPECT_EQ(head.header("content-type"), "application/octet-stream");
    EXPECT_EQ(head.header("content-disposition"), disposition);
    EXPECT_TRUE(head.body.empty());

    auto get = Http(relay.port(), "GET", "/api/v1/resources/" + id + "/download", Bearer(token_));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.header("content-disposition"), disposition);
    EXPECT_EQ(get.header("content-length"), "5000");
    EXPECT_TRUE(get.body == bytes);
    // HEAD never reached the desktop; the download did, once.
    EXPECT_EQ(desktop->ReceivedOfType("stream_request").size(), 1u);

    // Unknown resource, and no desktop online.
    EXPECT_EQ(Http(relay.port(), "GET", "/api/v1/resources/u1_nothing/stream", Bearer(token_)).status, 404);
    desktop->Close();
    ASSERT_TRUE(WaitFor([&] { return DeviceOnline(relay, "desk-1") == false; }));
    auto offline = Http(relay.port(), "HEAD", "/api/v1/resources/" + id + "/stream", Bearer(token_));
    EXPECT_EQ(offline.status, 503);
}

TEST_F(RelayE2E, SilentDesktopBeforeTheFirstByteIsA504AndIsToldToStop) {
    auto& relay = *g_relays->fast;
    auto desktop = Desktop(relay);
    desktop->SyncCatalogue({AddFile("quiet.mp3", PatternBytes(10000))});
    const std::string id = WaitCatalogue(relay, 1);
    desktop->silent_streams = true;
    auto r = Http(relay.port(), "GET", "/api/v1/resources/" + id + "/stream", Bearer(token_));
    // Not the file's head with no body behind it, which a player takes for an empty file.
    EXPECT_EQ(r.status, 504);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.header("content-range"), "");
    EXPECT_EQ(r.json().value("error", ""), "等待电脑端发送数据超时") << r.body;
    // Nobody waits for the file any more: the desktop stops reading it.
    ASSERT_TRUE(WaitFor([&] { return !desktop->ReceivedOfType("stream_abort").empty(); }));
    EXPECT_EQ(desktop->ReceivedOfType("stream_abort")[0].request_id,
              desktop->ReceivedOfType("stream_request")[0].request_id);
}

TEST_F(RelayE2E, DesktopGoneBeforeTheFirstByteIsA503) {
    auto& relay = *g_relays->normal;
    auto desktop = Desktop(relay);
    desktop->SyncCatalogue({AddFile("gone.mp3", PatternBytes(10000))});
    const std::string id = WaitCatalogue(relay, 1);
    desktop->silent_streams = true;
    HttpResult r;
    std::thread phone([&] {
        r = Http(relay.port(), "GET", "/api/v1/resources/" + id + "/download",
                 Bearer(token_, {{"Range", "bytes=100-"}}));
    });
    ASSERT_TRUE(WaitFor([&] { return !desktop->ReceivedOfType("stream_request").empty(); }));
    desktop->Close();  // the desktop quits before its first chunk
    phone.join();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("content-range"), "");
    EXPECT_EQ(r.json().value("error", ""), "目标 PC 桌面端目前未在线，请确保电脑端 Larkhome 处于运行连接状态")
        << r.body;
}

TEST_F(RelayE2E, DesktopSilentAfterTheFirstByteEndsTheReplyShort) {
    auto& relay = *g_relays->fast;
    token_ = RegisterAndLogin(relay.port(), Username());
    ScriptedDesktop::Options options;
    options.upload_dir = uploads_;
    options.chunk_delay = 3s;  // one chunk, then silence past the stream's idle time
    ScriptedDesktop desktop(relay.port(), token_, options);
    ASSERT_EQ(desktop.Connect(), 101);
    const std::string bytes = PatternBytes(200'000, 4);
    desktop.SyncCatalogue({AddFile("slow.mp3", bytes)});
    const std::string id = WaitCatalogue(relay, 1);
    auto r = Http(relay.port(), "GET", "/api/v1/resources/" + id + "/stream", Bearer(token_));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), "200000");
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(r.body == bytes.substr(0, 64 * 1024)) << r.body.size();
}

TEST_F(RelayE2E, PhoneLeavingMidStreamAbortsTheDesktop) {
    auto& relay = *g_relays->normal;
    ScriptedDesktop::Options options;
    token_ = RegisterAndLogin(relay.port(), Username());
    options.upload_dir = uploads_;
    options.chunk_delay = 20ms;
    ScriptedDesktop desktop(relay.port(), token_, options);
    ASSERT_EQ(desktop.Connect(), 101);
    desktop.SyncCatalogue({AddFile("long.mp3", PatternBytes(4 * 1024 * 1024))});
    const std::string id = WaitCatalogue(relay, 1);
    std::size_t seen = 0;
    auto r = Http(relay.port(), "GET", "/api/v1/resources/" + id + "/stream", Bearer(token_), {},
                  [&](std::string_view chunk) {
                      seen += chunk.size();
                      return seen < 128 * 1024;  // walk away after two chunks
                  });
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(WaitFor([&] { return !desktop.ReceivedOfType("stream_abort").empty(); }));
    auto abort = desktop.ReceivedOfType("stream_abort")[0];
    EXPECT_EQ(abort.request_id, desktop.ReceivedOfType("stream_request")[0].request_id);
    EXPECT_EQ(abort.request_id.size(), 36u);
}

TEST_F(RelayE2E, FullReplyQueueEndsTheReplyEarlyAndAbortsTheDesktop) {
    auto& relay = *g_relays->fast;
    auto desktop = Desktop(relay);
    const std::string bytes = PatternBytes(32 * 1024 * 1024, 5);
    desktop->SyncCatalogue({AddFile("huge.mp4", bytes)});
    const std::string id = WaitCatalogue(relay, 1);
    std::string body;
    bool paused = false;
    auto r = Http(relay.port(), "GET", "/api/v1/resources/" + id + "/stream", Bearer(token_), {},
                  [&](std::string_view chunk) {
                      if (!paused) {
                          // A slow phone: stops reading while the desktop runs ahead, until the
                          // relay gives up on the full queue.
                          paused = true;
                          WaitFor([&] { return relay.log().find("消费通道阻塞超时") != std::string::npos; });
                      }
                      body.append(chunk);
                      return true;
                  });
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.complete);
    EXPECT_LT(body.size(), bytes.size());
    // What arrived is a correct prefix: nothing was dropped from the middle.
    EXPECT_TRUE(body == bytes.substr(0, body.size()));
    EXPECT_TRUE(WaitFor([&] { return !desktop->ReceivedOfType("stream_abort").empty(); }));
    EXPECT_NE(relay.log().find("消费通道阻塞超时"), std::string::npos);
}

// Waits until the relay has taken more than `more_than` bytes of message text from the desktop
// and then nothing more for a second: it has stopped reading that tunnel.
bool RelayStopsReading(const ScriptedDesktop& desktop, std::size_t more_than) {
    std::size_t seen = 0;
    auto since = std::chrono::steady_clock::now();
    return WaitFor(
        [&] {
            const std::size_t now = desktop.bytes_written;
            if (now != seen) {
                seen = now;
                since = std::chrono::steady_clock::now();
                return false;
            }
            return now > more_than && std::chrono::steady_clock::now() - since > 1s;
        },
        60s);
}

// A phone that has asked for a file and does not read: its raw socket, with a small receive buffer.
class IdlePhone {
public:
    IdlePhone(std::uint16_t port, const std::string& token, const std::string& id)
        : fd_(ConnectFrom(port, "127.0.0.1", 60s, 4096)) {
        const std::string head = "GET /api/v1/resources/" + id +
                                 "/download HTTP/1.1\r\nHost: relay\r\n"
                                 "Authorization: Bearer " +
                                 token + "\r\n\r\n";
        if (fd_ >= 0) ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
    }
    ~IdlePhone() {
        if (fd_ >= 0) ::close(fd_);
    }
    IdlePhone(const IdlePhone&) = delete;
    IdlePhone& operator=(const IdlePhone&) = delete;

    // Starts reading at last: the whole reply's body, or what came before the relay closed.
    // `read`, when given, runs after every read with the body's bytes so far (it may pause).
    std::string ReadBody(const std::function<void(std::size_t)>& read = {}) {
        std::string in;
        char buf[64 * 1024];
        std::size_t body_at = std::string::npos, length = 0;
        for (;;) {
            // NOLINTNEXTLINE(bugprone-assignment-in-if-condition): the head's end is sought until found, once
            if (body_at == std::string::npos && (body_at = in.find("\r\n\r\n")) != std::string::npos) {
                body_at += 4;
                const auto at = in.find("Content-Length: ");
                if (at != std::string::npos) length = std::stoull(in.substr(at + 16));
            }
            if (body_at != std::string::npos && in.size() - body_at >= length) break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            if (read && body_at != std::string::npos) read(in.size() - body_at);
        }
        return body_at == std::string::npos ? std::string() : in.substr(body_at);
    }

private:
    int fd_;
};

// Both with a desktop that keeps to the relay's allowances and with one that knows none.
TEST_F(RelayE2E, ReplyBudgetHoldsBackPhonesThatDoNotReadWhileOthersAreServed) {
    for (const bool honour : {false, true}) {
        SCOPED_TRACE(honour ? "desktop keeps to its allowances" : "desktop knows no allowance");
        token_.clear();
        ExpectBudgetHoldsBackIdlePhones(honour);
    }
}

void RelayE2E::ExpectBudgetHoldsBackIdlePhones(bool honour) {
    auto& relay = *g_relays->budget;
    // A household whose phones ask for a 64 MiB file and do not read it.
    auto desktop = Desktop(relay, "desk-slow");
    desktop->honour_credit = honour;
    const std::string big = PatternBytes(64 * 1024 * 1024, 21);
    desktop->SyncCatalogue({AddFile("big.mkv", big, "desk-slow")});
    const std::string big_id = WaitCatalogue(relay, 1);
    const std::string slow_token = token_;
    std::vector<std::unique_ptr<IdlePhone>> idle;
    idle.reserve(2);
    for (int i = 0; i < 2; ++i) idle.push_back(std::make_unique<IdlePhone>(relay.port(), slow_token, big_id));

    // The relay takes the desktop's chunks until its 1 MiB budget (and the
    // sockets' own buffers) are full, then stops reading that tunnel.
    ASSERT_TRUE(RelayStopsReading(*desktop, 0));
    // Without the budget the relay reads both files whole: about 171 MiB of
    // Base64 text. With it the desktop gets no further than the budget and the
    // sockets' buffers.
    EXPECT_LT(desktop->bytes_written.load(), 96u * 1024 * 1024)
        << "the relay kept reading for phones that do not read";

    // Another household's phone meanwhile gets its file whole.
    token_.clear();
    auto other = Desktop(relay, "desk-fast");
    other->honour_credit = honour;
    const std::string small = PatternBytes(6 * 1024 * 1024, 22);
    other->SyncCatalogue({AddFile("small.mp3", small, "desk-fast")});
    const std::string small_id = WaitCatalogue(relay, 1);
    auto r = Http(relay.port(), "GET", "/api/v1/resources/" + small_id + "/download", Bearer(token_));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.body == small);

    // The waiting phones lost nothing: once they read, each gets every byte.
    std::vector<std::string> bodies(idle.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < idle.size(); ++i)
        readers.emplace_back([&, i] { bodies[i] = idle[i]->ReadBody(); });
    for (auto& t : readers) t.join();
    for (const auto& body : bodies)
        EXPECT_TRUE(body == big) << body.size() << " of " << big.size() << " bytes";
}

// A phone that stops reading three times, each time until the relay has stopped taking its
// desktop's chunks and well past the queue-full limit: the desktop keeps to the relay's
// allowance and waits, another phone of the same desktop is served meanwhile, and the paused
// phone gets every byte once it reads on.
TEST_F(RelayE2E, PausedPhoneKeepsItsStreamWhileItsDesktopWaits) {
    auto& relay = *g_relays->fast;
    auto desktop = Desktop(relay, "desk-credit");
    desktop->honour_credit = true;
    const std::string big = PatternBytes(16 * 1024 * 1024, 31);
    const std::string small = PatternBytes(2 * 1024 * 1024 + 5, 32);
    desktop->SyncCatalogue(
        {AddFile("film.mkv", big, "desk-credit"), AddFile("song.flac", small, "desk-credit")});
    WaitCatalogue(relay, 2);
    std::string big_id, small_id;
    const json::Json catalogue = Catalogue(relay);
    for (const auto& item : catalogue["items"])
        (item["name"] == "film.mkv" ? big_id : small_id) = item["id"].get<std::string>();

    IdlePhone phone(relay.port(), token_, big_id);
    const std::size_t text_size = (big.size() + 2) / 3 * 4;
    std::vector<std::size_t> pauses = {1u << 20, 5u << 20, 9u << 20};
    int others_served = 0;
    const std::string body = phone.ReadBody([&](std::size_t got) {
        if (pauses.empty() || got < pauses.front()) return;
        pauses.erase(pauses.begin());
        // Paused until the relay holds the desktop back (and has for a second).
        ASSERT_TRUE(RelayStopsReading(*desktop, 0));
        EXPECT_LT(desktop->bytes_written.load(), text_size) << "the desktop ran on to the file's end";
        auto other = Http(relay.port(), "GET", "/api/v1/resources/" + small_id + "/download", Bearer(token_));
        EXPECT_EQ(other.status, 200);
        EXPECT_TRUE(other.complete && other.body == small) << other.body.size();
        ++others_served;
    });
    EXPECT_EQ(others_served, 3);
    EXPECT_EQ(body.size(), big.size());
    EXPECT_TRUE(body == big) << "cut or damaged";
    // The desktop was told how far it may go, step by step, and never to stop.
    ASSERT_FALSE(desktop->ReceivedOfType("stream_request").empty());
    const std::string request_id = desktop->ReceivedOfType("stream_request")[0].request_id;
    std::size_t credits = 0;
    for (const auto& m : desktop->ReceivedOfType("stream_credit")) credits += m.request_id == request_id;
    EXPECT_GT(credits, 3u);
    for (const auto& m : desktop->ReceivedOfType("stream_abort")) EXPECT_NE(m.request_id, request_id);
}

TEST_F(RelayE2E, DesktopSendingMoreThanAnnouncedIsCutAtTheLength) {
    auto& relay = *g_relays->normal;
    auto desktop = Desktop(relay);
    const std::string bytes = PatternBytes(200000, 9);
    desktop->SyncCatalogue({AddFile("grow.mp3", bytes)});
    const std::string id = WaitCatalogue(relay, 1);
    desktop->extra_bytes = true;
    auto r = Http(relay.port(), "GET", "/api/v1/resources/" + id + "/stream", Bearer(token_));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.body == bytes);
    EXPECT_TRUE(WaitFor([&] { return !desktop->ReceivedOfType("stream_abort").empty(); }));
}

// A phone that starts reading only once the desktop has sent everything: the chunks queued
// for it go out several to a write, and the cut at the announced length falls inside such a
// write (the file's last chunk is padded with bytes that must never reach the phone).
TEST_F(RelayE2E, ChunksQueuedForAPhoneGoOutTogetherAndAreCutAtTheLength) {
    auto& relay = *g_relays->normal;
    auto desktop = Desktop(relay, "desk-batch");
    const std::string bytes = PatternBytes(4 * 1024 * 1024 + 123, 23);
    desktop->SyncCatalogue({AddFile("late.mkv", bytes, "desk-batch")});
    const std::string id = WaitCatalogue(relay, 1);
    desktop->extra_bytes = true;
    IdlePhone phone(relay.port(), token_, id);
    ASSERT_TRUE(RelayStopsReading(*desktop, bytes.size()));
    const std::string body = phone.ReadBody();
    EXPECT_EQ(body.size(), bytes.size());
    EXPECT_TRUE(body == bytes);
    EXPECT_TRUE(WaitFor([&] { return !desktop->ReceivedOfType("stream_abort").empty(); }));
}

// ---------------------------------------------------------------- lyrics

TEST_F(RelayE2E, LyricFoundAbsentAndLate) {
    {
        auto& relay = *g_relays->normal;
        auto desktop = Desktop(relay);
        auto with = AddFile("with.mp3", "x");
        WriteFile(files_ / "with.lrc", "[00:01.00]hello <&>");
        auto without = AddFile("without.mp3", "y");
        desktop->SyncCatalogue({with, without});
        WaitCatalogue(relay, 2);
        auto items = Catalogue(relay)["items"];
        for (auto& item : items) {
            auto r = Http(relay.port(), "GET",
                          "/api/v1/resources/" + item["id"].get<std::string>() + "/lyric", Bearer(token_));
            ASSERT_EQ(r.status, 200) << r.body;
            auto j = r.json();
            EXPECT_EQ(j.begin().key(), "lyric");
            EXPECT_EQ(j["name"], item["name"]);
            EXPECT_EQ(j["resource_id"], item["id"]);
            EXPECT_EQ(j["lyric"], item["name"] == "with.mp3" ? "[00:01.00]hello <&>" : "");
        }
        EXPECT_EQ(
            Http(relay.port(), "GET", "/api/v1/resources/u1_none/lyric", Bearer(token_)).json()["error"],
            "未找到指定资源");
    }
    {
        token_.clear();
        name_ += "_late";
        auto& relay = *g_relays->fast;
        auto desktop = Desktop(relay);
        auto song = AddFile("late.mp3", "z");
        WriteFile(files_ / "late.lrc", "[00:02.00]too late");
        desktop->SyncCatalogue({song});
        const std::string id = WaitCatalogue(relay, 1);
        desktop->lyric_delay_ms = 900;
        auto r = Http(relay.port(), "GET", "/api/v1/resources/" + id + "/lyric", Bearer(token_));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json()["lyric"], "");
        // The late answer arrives after the wait and is dropped; the tunnel lives on: a ping
        // sent after the answer is read after it, and still answered.
        ASSERT_TRUE(WaitFor([&] { return desktop->lyric_answers_sent() == 1; }));
        WaitServed(*desktop);
        desktop->lyric_delay_ms = 0;
        auto again = Http(relay.port(), "GET", "/api/v1/resources/" + id + "/lyric", Bearer(token_));
        EXPECT_EQ(again.json()["lyric"], "[00:02.00]too late");
    }
}

// ---------------------------------------------------------------- uploads

TEST_F(RelayE2E, UploadStoredAndAcknowledged) {
    auto& relay = *g_relays->normal;
    auto desktop = Desktop(relay);
    WaitServed(*desktop);  // the upload must find the tunnel registered
    const std::string content = PatternBytes(300 * 1024 + 17, 11);
    const std::string boundary = "----larkhomeBoundary7MA4YWxk";
    auto r = Http(relay.port(), "POST", "/api/v1/resources/upload",
                  Bearer(token_, {{"Content-Type", "multipart/form-data; boundary=" + boundary}}),
                  MultipartBody(boundary, "Photo.JPG", content));
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    EXPECT_EQ(j.dump(), json::Json({{"category", "image"},
                                    {"filename", "Photo.JPG"},
                                    {"message", "文件上传成功，已安全中转并存储在电脑专属分类目录中"},
                                    {"size", content.size()}})
                            .dump());
    EXPECT_TRUE(ReadFile(uploads_ / "Photo.JPG") == content);

    auto received = desktop->Received();
    std::vector<std::int64_t> offsets;
    std::string request_id;
    for (auto& m : received) {
        if (m.type == "upload_start") {
            request_id = m.request_id;
            EXPECT_EQ(m.total_size, static_cast<std::int64_t>(content.size()));
            EXPECT_EQ(json::dump(*m.payload), R"({"category":"image","file_size":)" +
                                                  std::to_string(content.size()) +
                                                  R"(,"filename":"Photo.JPG"})");
        }
        if (m.type == "upload_chunk") {
            EXPECT_EQ(m.request_id, request_id);
            offsets.push_back(m.range_start);
        }
        if (m.type == "upload_end") {
            EXPECT_EQ(m.total_size, static_cast<std::int64_t>(content.size()));
        }
    }
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 131072, 262144}));

    // A category field goes out unchanged; a desktop that fails answers 500.
    auto custom = Http(relay.port(), "POST", "/api/v1/resources/upload",
                       Bearer(token_, {{"Content-Type", "multipart/form-data; boundary=" + boundary}}),
                       MultipartBody(boundary, "dir/notes.txt", "hello", {{"category", "my stuff"}}));
    ASSERT_EQ(custom.status, 200) << custom.body;
    EXPECT_EQ(custom.json()["category"], "my stuff");
    EXPECT_EQ(custom.json()["filename"], "notes.txt");
    desktop->fail_uploads = true;
    auto failed = Http(relay.port(), "POST", "/api/v1/resources/upload",
                       Bearer(token_, {{"Content-Type", "multipart/form-data; boundary=" + boundary}}),
                       MultipartBody(boundary, "empty.mp3", ""));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.json()["error"], R"(PC 端存储失败: {"error":"disk full"})");

    // Not a form, and a form without the file.
    auto plain = Http(relay.port(), "POST", "/api/v1/resources/upload",
                      Bearer(token_, {{"Content-Type", "text/plain"}}), "hi");
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.json()["error"], "请选择要上传的文件: request Content-Type isn't multipart/form-data");
    auto nofile =
        Http(relay.port(), "POST", "/api/v1/resources/upload",
             Bearer(token_, {{"Content-Type", "multipart/form-data; boundary=" + boundary}}),
             "--" + boundary + "\r\nContent-Disposition: form-data; name=\"category\"\r\n\r\nx\r\n--" +
                 boundary + "--\r\n");
    EXPECT_EQ(nofile.status, 400);
    EXPECT_EQ(nofile.json()["error"], "请选择要上传的文件: http: no such file");
}

TEST_F(RelayE2E, HungDesktopMissesTheWriteDeadline) {
    auto& relay = *g_relays->fast;
    auto desktop = Desktop(relay, "desk-hung");
    WaitServed(*desktop);
    EXPECT_EQ(DeviceOnline(relay, "desk-hung"), true);
    desktop->stall_reads = true;
    const std::string boundary = "b0undary";
    auto r = Http(relay.port(), "POST", "/api/v1/resources/upload",
                  Bearer(token_, {{"Content-Type", "multipart/form-data; boundary=" + boundary}}),
                  MultipartBody(boundary, "big.bin", PatternBytes(48 * 1024 * 1024, 4)));
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.json()["error"].get<std::string>().rfind("向 PC 传输分块失败: ", 0), 0u) << r.body;
    // The deadline closed the tunnel: the device goes offline.
    EXPECT_TRUE(WaitFor([&] { return DeviceOnline(relay, "desk-hung") == false; }));
}

// ---------------------------------------------------------------- the broker

TEST_F(RelayE2E, EmptyCatalogueClearsTheDesktopsRows) {
    auto& relay = *g_relays->normal;
    auto desktop = Desktop(relay);
    desktop->SyncCatalogue({AddFile("a.mp3", "a"), AddFile("b.mp3", "b")});
    WaitCatalogue(relay, 2);
    auto items = Catalogue(relay)["items"];
    for (auto& item : items) EXPECT_EQ(item["id"].get<std::string>().rfind("u", 0), 0u);
    desktop->SyncCatalogue({});
    WaitCatalogue(relay, 0);
}

TEST_F(RelayE2E, SecondTunnelOfTheSameDesktopTakesOver) {
    auto& relay = *g_relays->normal;
    auto first = Desktop(relay, "desk-twin");
    first->SyncCatalogue({AddFile("t.mp3", "twin bytes", "desk-twin")});
    const std::string id = WaitCatalogue(relay, 1);
    auto second = Desktop(relay, "desk-twin");
    WaitServed(*second);
    auto r = Http(relay.port(), "GET", "/api/v1/resources/" + id + "/stream", Bearer(token_));
    EXPECT_EQ(r.body, "twin bytes");
    EXPECT_EQ(second->ReceivedOfType("stream_request").size(), 1u);
    EXPECT_TRUE(first->ReceivedOfType("stream_request").empty());

    // The older tunnel ending leaves the newer one registered and the device online. The relay
    // logs the end once it has finished with the tunnel (unregistered it or not, marked the
    // device or not).
    const auto ends = [&] { return CountLines(relay.log(), {"桌面端断开连接", "DeviceID=desk-twin"}); };
    const std::size_t ends_before = ends();
    first->Close();
    ASSERT_TRUE(WaitFor([&] { return ends() > ends_before; }));
    EXPECT_EQ(DeviceOnline(relay, "desk-twin"), true);
    auto again = Http(relay.port(), "GET", "/api/v1/resources/" + id + "/stream", Bearer(token_));
    EXPECT_EQ(again.body, "twin bytes");
    EXPECT_EQ(second->ReceivedOfType("stream_request").size(), 2u);
}

TEST_F(RelayE2E, MalformedMessageEndsTheTunnelAndMarksTheDeviceOffline) {
    auto& relay = *g_relays->normal;
    auto desktop = Desktop(relay, "desk-bad");
    ASSERT_TRUE(WaitFor([&] { return DeviceOnline(relay, "desk-bad") == true; }));
    // A ping is answered; then a message with a null path ends the tunnel.
    desktop->Send(TunnelMessage::simple("ping"));
    ASSERT_TRUE(WaitFor([&] { return !desktop->ReceivedOfType("pong").empty(); }));
    desktop->SendText(R"({"type":"stream_end","path":null})");
    EXPECT_TRUE(WaitFor([&] { return desktop->ended(); }));
    EXPECT_TRUE(WaitFor([&] { return DeviceOnline(relay, "desk-bad") == false; }));
}

TEST(RelayDispatch, HandlesEveryTypeADesktopSends) {
    for (const auto& fault : handled_kinds_faults(TunnelSide::Relay, server::tunnel::kRelayHandledKinds))
        ADD_FAILURE() << fault;
}

TEST_F(RelayE2E, TypesItDoesNotHandleAreDroppedAndLoggedOncePerTunnel) {
    constexpr std::string_view kLine = "忽略未处理的隧道消息类型";
    auto& relay = *g_relays->normal;
    auto desktop = Desktop(relay, "desk-types");
    WaitServed(*desktop);
    const std::size_t mark = relay.log().size();
    auto since_mark = [&] { return relay.log().substr(mark); };
    auto count = [](const std::string& log, std::string_view text) {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };

    // Each type the relay lists as handled reaches its case (replies to no request are dropped there).
    for (TunnelKind kind : server::tunnel::kRelayHandledKinds) {
        TunnelMessage m = TunnelMessage::simple(std::string(tunnel_type_info(kind).type));
        m.request_id = "no-such-request";
        if (kind == TunnelKind::SyncResources) m.payload = json::Json::array();
        desktop->Send(m);
    }
    WaitServed(*desktop);
    EXPECT_EQ(count(since_mark(), kLine), 0u) << since_mark();

    // Unknown types, a type in another case and the relay's own types: one line for the tunnel,
    // naming the first (so none of the types above was taken for one).
    for (const char* type : {"bogus", "Ping", "stream_request", "upload_chunk", "bogus"})
        desktop->Send(TunnelMessage::simple(type));
    WaitServed(*desktop);
    ASSERT_TRUE(WaitFor([&] { return count(since_mark(), kLine) > 0; })) << since_mark();
    EXPECT_EQ(count(since_mark(), kLine), 1u) << since_mark();
    EXPECT_NE(since_mark().find("\"bogus\""), std::string::npos) << since_mark();
    EXPECT_FALSE(desktop->ended());
    EXPECT_EQ(DeviceOnline(relay, "desk-types"), true);

    // A new tunnel logs its own first one.
    desktop->Close();
    auto again = Desktop(relay, "desk-types");
    WaitServed(*again);
    again->Send(TunnelMessage::simple("bogus_again"));
    WaitServed(*again);
    EXPECT_TRUE(WaitFor([&] { return count(since_mark(), kLine) == 2; })) << since_mark();
    EXPECT_NE(since_mark().find("\"bogus_again\""), std::string::npos);
}

TEST_F(RelayE2E, RefusedTokenIsAnswered401BeforeAnyUpgrade) {
    auto& relay = *g_relays->normal;
    const std::vector<std::pair<std::string, std::string>> upgrade = {
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "13"}};
    auto refused = Http(relay.port(), "GET", "/api/v1/tunnel/ws?device_id=d1&token=not-a-token",
                        Bearer("not-a-token", upgrade));
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(refused.complete);
    ScriptedDesktop::Options options;
    options.upload_dir = uploads_;
    ScriptedDesktop desktop(relay.port(), "not-a-token", options);
    EXPECT_NE(desktop.Connect(), 101);

    token_ = RegisterAndLogin(relay.port(), Username());
    auto nodevice = Http(relay.port(), "GET", "/api/v1/tunnel/ws?token=" + token_, Bearer(token_, upgrade));
    EXPECT_EQ(nodevice.status, 400);
    EXPECT_EQ(nodevice.json()["error"], "缺少 device_id 参数");
    // Not a WebSocket handshake: refused, and the device is not marked online.
    auto plain = Http(relay.port(), "GET", "/api/v1/tunnel/ws?device_id=d-plain", Bearer(token_));
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(DeviceOnline(relay, "d-plain"), std::nullopt);
}

TEST_F(RelayE2E, AccountDeletionClosesItsTunnels) {
    auto& relay = *g_relays->normal;
    auto desktop = Desktop(relay, "desk-del");
    WaitServed(*desktop);
    EXPECT_EQ(DeviceOnline(relay, "desk-del"), true);
    auto r = Http(relay.port(), "DELETE", "/api/v1/auth/account",
                  Bearer(token_, {{"Content-Type", "application/json"}}), R"({"password":"secret123"})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(WaitFor([&] { return desktop->ended(); }));
}

// ---------------------------------------------------------------- both databases

class RelayCatalogueDb : public ::testing::TestWithParam<test::DbKind> {};

// The catalogue replacement on each database: batches of 500 rows in one
// transaction, the empty list, and a failing list that leaves the previous
// catalogue in place.
TEST_P(RelayCatalogueDb, SyncReplacesTheDesktopsRows) {
    test::TestDatabase db(GetParam());
    LARKHOME_REQUIRE_DB(db);
    const fs::path dir = MakeTempDir("db-" + test::DbKindName(GetParam()));
    std::map<std::string, std::string> env;
    for (auto& [k, v] : db.ServerEnv()) env[k] = v;
    RelayProcess relay(LARKHOME_SERVER_BINARY, dir, env);
    const std::string token = RegisterAndLogin(relay.port(), "dbsync" + std::to_string(::getpid()));
    ScriptedDesktop::Options options;
    options.device_id = "db-desk-" + std::to_string(::getpid());
    options.upload_dir = dir;
    ScriptedDesktop desktop(relay.port(), token, options);
    ASSERT_EQ(desktop.Connect(), 101);

    auto total = [&] {
        auto j = Http(relay.port(), "GET", "/api/v1/resources", Bearer(token)).json();
        return j.is_object() && j.contains("total") ? j["total"].get<long long>() : -1LL;
    };
    auto items = [&](int n, const std::string& name_prefix) {
        std::vector<ResourceItem> list;
        for (int i = 0; i < n; ++i) {
            ResourceItem item;
            item.id = "res_" + std::to_string(i);
            item.user_id = 99;  // replaced by the account of the tunnel
            item.device_id = "other";
            item.name = name_prefix + std::to_string(i) + ".mp3";
            item.folder = "f";
            item.type = "audio";
            item.path = "/m/" + item.name;
            item.size = static_cast<std::uint64_t>(i);
            item.mime_type = "audio/mpeg";
            list.push_back(item);
        }
        return list;
    };
    desktop.SyncCatalogue(items(1201, "song"));
    ASSERT_TRUE(WaitFor([&] { return total() == 1201; })) << relay.log();
    EXPECT_TRUE(WaitFor([&] {
        return relay.log().find("成功同步 1201 个资源至 " + test::DbKindName(GetParam()) + " 数据库") !=
               std::string::npos;
    })) << relay.log();
    auto first = Http(relay.port(), "GET", "/api/v1/resources?page_size=1", Bearer(token)).json()["items"][0];
    EXPECT_EQ(first["device_id"], options.device_id);
    EXPECT_EQ(first["id"].get<std::string>().rfind("u", 0), 0u);

    // The device row: online with a last-seen time while the tunnel lives.
    auto device = [&]() -> json::Json {
        auto j = Http(relay.port(), "GET", "/api/v1/devices", Bearer(token)).json();
        const json::Json* list = &j;
        if (j.is_object() && j.contains("devices")) list = &j["devices"];
        if (list->is_array())
            for (auto& d : *list)
                if (d.value("id", "") == options.device_id) return d;
        return json::Json();
    };
    auto row = device();
    ASSERT_TRUE(row.is_object()) << relay.log();
    EXPECT_EQ(row["is_online"], true);
    EXPECT_EQ(row["device_name"], "Test PC");
    EXPECT_EQ(row["device_type"], "pc");
    EXPECT_NE(row["last_seen_at"], "0001-01-01T00:00:00Z");

    if (GetParam() == test::DbKind::kPostgreSQL) {
        // A name longer than the column fails the whole list; the catalogue stays.
        auto bad = items(3, std::string(300, 'n'));
        desktop.SyncCatalogue(bad);
        ASSERT_TRUE(WaitFor([&] { return relay.log().find("批量写入数据库失败") != std::string::npos; }));
        EXPECT_EQ(total(), 1201);
    }
    desktop.SyncCatalogue({});
    EXPECT_TRUE(WaitFor([&] { return total() == 0; }));
    desktop.Close();
    EXPECT_TRUE(WaitFor([&] { return device().value("is_online", true) == false; }));
    relay.Stop();
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Backends, RelayCatalogueDb,
                         ::testing::Values(test::DbKind::kSQLite, test::DbKind::kPostgreSQL),
                         [](const auto& info) { return test::DbKindName(info.param); });

}  // namespace
