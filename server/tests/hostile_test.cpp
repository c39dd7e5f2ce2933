// Hostile clients against the real relay process: requests and tunnel
// messages that once ended or stalled the whole relay, the read and write
// deadlines, the per-address connection cap and the graceful stop.
#include "larkhome/common/relay_texts.h"
#include "larkhome/common/text_template.h"
#include "relay_harness.h"

#include <gtest/gtest.h>

#include <cstring>

#include <sys/stat.h>

using namespace larkhome;
using namespace larkhome::relay_harness;
namespace fs = std::filesystem;

namespace {

// The process id keeps two test programs running side by side out of each other's directories, and
// the random suffix separates directories made with the same tag inside one program. Removing the
// directory is left to the caller.
fs::path MakeTempDir(const std::string& tag) {
    fs::path dir = fs::temp_directory_path() / ("larkhome-hostile-" + tag + "-" + std::to_string(::getpid()) +
                                                "-" + std::to_string(std::rand()));
    fs::create_directories(dir);
    return dir;
}

// A raw client socket from a chosen loopback address (the relay counts
// connections per address).
class RawClient {
public:
    // A negative descriptor stands for a failed connect and throws nothing. Send then returns at
    // once and the readers come back empty-handed, so a test that never asks connected() sees the
    // failure as status 0 from StatusOf.
    explicit RawClient(std::uint16_t port, const char* from = "127.0.0.1", int receive_buffer = 0)
        : fd_(ConnectFrom(port, from, 20s, receive_buffer)) {}
    ~RawClient() { Close(); }
    // The destructor closes fd_, so a copy would close the same descriptor twice. Declaring these
    // also leaves the class without a move, which is why tests that keep several clients hold them
    // through unique_ptr.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    // Sends what the relay takes; it may close early on an oversized request.
    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            // Writing to a connection the relay has already closed would normally raise SIGPIPE
            // and end the test program. MSG_NOSIGNAL turns that into an error return, which the
            // next line treats as the end of sending.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Everything until the relay closes (or 20 s pass).
    std::string ReadToEnd() {
        std::string out;
        char buf[8192];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // End of stream, a reset and an expired wait all end the loop alike, and what had
            // arrived by then is kept. An answer followed by a reset can therefore still be
            // checked.
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // True when the relay closed the connection (end of stream or reset) within 20 s.
    bool ClosedByRelay() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return true;
            // A wait that runs out also gives a negative result, but with another errno, so a
            // connection that merely stays open counts as not closed. Bytes that arrive before the
            // close are thrown away.
            if (n < 0) return errno == ECONNRESET;
        }
    }
    // One answer (its head and a Content-Length body) on a connection that stays open; "" when the
    // relay closed it first.
    std::string ReadOne() {
        std::string out;
        char buf[4096];
        for (;;) {
            const auto head_end = out.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                // The search string is 18 bytes long, so the number starts at `at + 18`. A match
                // behind the end of the head belongs to the body and is ignored. With the blank
                // line found at 80 and a length of 15, the answer is whole at 80 + 4 + 15 = 99
                // bytes. Without the header the answer counts as whole once its head is there.
                const auto at = out.find("\r\nContent-Length: ");
                const std::size_t body = at != std::string::npos && at < head_end
                                             ? std::strtoul(out.c_str() + at + 18, nullptr, 10)
                                             : 0;
                if (out.size() >= head_end + 4 + body) return out;
            }
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // A partly received answer is dropped as well, so StatusOf gives 0 for it and not the
            // status of a cut reply.
            if (n <= 0) return {};
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Closes the sending side only (FIN): the request is complete, the answer still welcome.
    void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }
    // May be called more than once. Setting fd_ to -1 keeps the destructor from closing a
    // descriptor number that the system may have handed to another socket in the meantime.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Status of the first answer in raw bytes; 0 when there was none.
int StatusOf(const std::string& raw) {
    // "HTTP/1.1 " takes 9 bytes and the three digits follow at 9 to 11, so fewer than 12 bytes
    // cannot hold a status. The 0 returned here is what the tables and multisets below list for a
    // connection closed without an answer.
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
    return std::atoi(raw.substr(9, 3).c_str());
}

int Health(std::uint16_t port) { return Http(port, "GET", "/api/health").status; }

// Nested(3) gives "[[[]]]". The text is valid JSON at any depth above zero, so what strains a
// parser is the depth and not a syntax error. 60000 levels take 120000 bytes.
std::string Nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The counter makes names differ within one program and the process id makes them differ between
// programs, as in "own4711_3". The counter has no lock, so call this from the test's own thread
// and not from the helper threads.
std::string Username(const std::string& tag) {
    static int counter = 0;
    return tag + std::to_string(::getpid() % 100000) + "_" + std::to_string(++counter);
}

// ------------------------------------------------------------ the hostile table

struct Hostile {
    // Used as the test's name suffix, so it must be unique in the table and consist of letters,
    // digits and underscores. It also becomes part of the device id in tunnel cases, and ids over
    // 128 bytes are refused at the handshake.
    const char* name;
    // Raw HTTP bytes (given a valid token); empty when the case is a tunnel message.
    std::function<std::string(const std::string& token)> request;
    // Several values mean that the relay may refuse at different points, for example with 400 or
    // by closing first. A single value pins the refusal down. Tunnel cases leave the set empty
    // because it is not looked at for them.
    std::set<int> answers;  // acceptable statuses (0: closed without an answer)
    // A text a connected desktop sends; the relay must end that tunnel and live on.
    std::string tunnel_text;
};

// Lets GoogleTest print a case by its name; without it a failure would show the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const Hostile& h) { return os << h.name; }

// "Connection: close" makes the relay end the connection after its answer, so ReadToEnd returns
// then and does not sit out its wait. Each header line in `extra` must bring its own CRLF, because
// the blank line that ends the head is added right behind it.
std::string Get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n" + extra + "\r\n";
}

const Hostile kHostile[] = {
    {"chunked_body_with_a_65534_byte_trailer_field",
     [](const std::string&) {
         // The body is the one-byte chunk "a" followed by the zero chunk that ends the data. What
         // comes after that is a trailer field, so the size strains the reading of trailers and
         // not a limit on the body.
         return Get("/api/health", "Transfer-Encoding: chunked\r\n") +
                "1\r\na\r\n0\r\nX-Pad: " + std::string(65534, 'a') + "\r\n\r\n";
     },
     {400, 0},
     ""},
    {"chunked_body_with_a_huge_trailer_on_a_json_route",
     [](const std::string&) {
         // The two-byte chunk "{}" is a complete JSON body. The request becomes abnormal only in
         // the 200000-byte trailer behind it.
         return "POST /api/v1/auth/login HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" +
                std::string("X-Pad: ") + std::string(200000, 'b') + "\r\n\r\n";
     },
     {400, 0},
     ""},
    {"head_field_of_65000_bytes",
     [](const std::string&) { return Get("/api/health", "X-Big: " + std::string(65000, 'c') + "\r\n"); },
     {400, 0},
     ""},
    {"register_with_a_username_60000_arrays_deep",
     [](const std::string&) {
         // The body comes to 12 + 120000 + 22 = 120034 bytes. The relay may refuse it for its
         // size, refuse it as malformed or close early, so three outcomes are accepted.
         const std::string body = R"({"username":)" + Nested(60000) + R"(,"password":"secret1"})";
         return "POST /api/v1/auth/register HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
     },
     {413, 400, 0},
     ""},
    {"register_with_a_username_deep_inside_the_body_limit",
     [](const std::string&) {
         // The same shape at 3000 levels is 6034 bytes. Here 400 is the one accepted answer: the
         // body has to be read and turned down for its content, not for its size.
         const std::string body = R"({"username":)" + Nested(3000) + R"(,"password":"secret1"})";
         return "POST /api/v1/auth/register HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
     },
     {400},
     ""},
    {"anonymous_unfinished_body_on_a_guarded_route_is_refused_before_reading",
     [](const std::string&) {
         // Of 8000 announced bytes one is sent and no token is given. A relay that waited for the
         // body before checking the token could not give the 401 expected here.
         return "DELETE /api/v1/auth/account HTTP/1.1\r\nHost: relay\r\nContent-Length: 8000\r\n\r\n{";
     },
     {401},
     ""},
    {"sign_in_body_announced_larger_than_its_limit",
     [](const std::string&) {
         // 8388608 bytes are announced and one is sent, so the 413 has to come from the
         // Content-Length header alone.
         return "POST /api/v1/auth/login HTTP/1.1\r\nHost: relay\r\nContent-Length: 8388608\r\n\r\n{";
     },
     {413},
     ""},
    {"token_cut_by_an_encoded_nul",
     [](const std::string& token) { return Get("/api/v1/auth/me?token=" + token + "%00junk"); },
     {400},
     ""},
    {"search_keyword_holding_an_encoded_nul",
     [](const std::string& token) {
         // "%00" decodes to a NUL byte. The valid token in the header makes sure that the keyword,
         // and not a missing sign-in, is what draws the 400.
         return Get("/api/v1/resources?keyword=song%00", "Authorization: Bearer " + token + "\r\n");
     },
     {400},
     ""},
    {"huge_page_number",
     [](const std::string& token) {
         // The page is the largest signed 64-bit number, so an offset of (page - 1) * 500 does not
         // fit into 64 bits. A page past the end is still an ordinary request, hence 200.
         return Get("/api/v1/resources?page=9223372036854775807&page_size=500",
                    "Authorization: Bearer " + token + "\r\n");
     },
     {200},
     ""},
    {"tunnel_message_with_a_deep_unknown_key", nullptr, {}, R"({"type":"ping","x":)" + Nested(60000) + "}"},
    {"sync_resources_with_a_deep_size",
     nullptr,
     {},
     R"({"type":"sync_resources","payload":[{"id":"a","size":)" + Nested(60000) + "}]}"},
    {"routed_reply_with_a_deep_payload",
     nullptr,
     {},
     R"({"type":"lyric_response","request_id":"r-1","payload":)" + Nested(60000) + "}"},
};

// The cases share one relay and one account. Damage that a case leaves behind can thus show in a
// later one, which a fresh relay per case would hide.
class HostileRequests : public ::testing::TestWithParam<Hostile> {
protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(MakeTempDir("table"));
        relay_ = new RelayProcess(LARKHOME_SERVER_BINARY, *dir_);
        token_ = new std::string(RegisterAndLogin(relay_->port(), Username("h")));
    }
    // The relay goes before the directory it was started in is removed. Setting
    // LARKHOME_KEEP_TEST_DIRS to any value keeps the directory for inspection.
    static void TearDownTestSuite() {
        delete relay_;
        delete token_;
        if (!std::getenv("LARKHOME_KEEP_TEST_DIRS")) fs::remove_all(*dir_);
        delete dir_;
    }
    // Prints the relay's log for a failed case. As the process is shared, the log also holds the
    // lines of the cases that ran before.
    void TearDown() override {
        if (HasFailure()) (void)std::fprintf(stderr, "---- relay log ----\n%s\n", relay_->log().c_str());
    }
    static inline fs::path* dir_ = nullptr;
    static inline RelayProcess* relay_ = nullptr;
    static inline std::string* token_ = nullptr;
};

TEST_P(HostileRequests, AnsweredOrRefusedAndTheRelayLivesOn) {
    const Hostile& h = GetParam();
    // Stops the case at once when the relay is already gone. The failure then points to an earlier
    // case and is not mistaken for the effect of this one.
    ASSERT_TRUE(relay_->Alive()) << "an earlier case ended the relay";
    // A table entry with nullptr here holds an empty std::function, which tests as false and sends
    // the case down the tunnel branch.
    if (h.request) {
        RawClient client(relay_->port());
        ASSERT_TRUE(client.connected());
        client.Send(h.request(*token_));
        const std::string answer = client.ReadToEnd();
        EXPECT_TRUE(h.answers.count(StatusOf(answer))) << answer.substr(0, 300);
    } else {
        ScriptedDesktop::Options options;
        options.device_id = std::string("hostile-") + h.name;
        ScriptedDesktop desktop(relay_->port(), *token_, options);
        // The tunnel must be up before the text is sent. Otherwise a refused handshake could pass
        // for the ended tunnel that the case waits for.
        ASSERT_EQ(desktop.Connect(), 101);
        desktop.SendText(h.tunnel_text);
        // A message the reader refuses ends that tunnel, and only that tunnel.
        EXPECT_TRUE(WaitFor([&] { return desktop.ended(); }, 20s));
    }
    // The two checks catch different harm: the first a process that has ended, the second one that
    // still runs but no longer answers.
    EXPECT_TRUE(relay_->Alive());
    EXPECT_EQ(Health(relay_->port()), 200);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileRequests, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ------------------------------------------------------------ deadlines, cap, stop

// One relay with its own knobs, a signed-in account and a desktop that holds files.
struct Bench {
    // Starts the relay, then registers an account over HTTP. That sign-up uses up one registration
    // and some connections of the loopback address, which tests with low limits have to count in.
    // Only the first four letters of the tag go into the user name, so "deadline" becomes "dead"
    // plus the digits.
    explicit Bench(const std::string& tag, const std::map<std::string, std::string>& env = {},
                   std::uint16_t port = 0)
        : dir(MakeTempDir(tag)),
          relay(std::make_unique<RelayProcess>(LARKHOME_SERVER_BINARY, dir, env, port)) {
        fs::create_directories(dir / "files");
        token = RegisterAndLogin(relay->port(), Username(tag.substr(0, 4)));
    }
    // Members are destroyed after this body has run, so without the explicit reset the directory
    // would be removed while the relay still had its files there.
    ~Bench() {
        relay.reset();
        if (!std::getenv("LARKHOME_KEEP_TEST_DIRS")) fs::remove_all(dir);
    }

    // Uploads that the relay passes to this desktop land in the bench's directory, whatever the
    // options said before. The tunnel is returned after a ping was answered, so callers may rely
    // on the relay already reading from it.
    std::unique_ptr<ScriptedDesktop> Desktop(ScriptedDesktop::Options options = {}) {
        options.upload_dir = dir;
        auto d = std::make_unique<ScriptedDesktop>(relay->port(), token, options);
        EXPECT_EQ(d->Connect(), 101);
        // Counts the pongs already there, so that an earlier one is not taken for the answer to
        // this ping.
        const std::size_t before = d->ReceivedOfType("pong").size();
        d->Send(TunnelMessage::simple("ping"));
        EXPECT_TRUE(WaitFor([&] { return d->ReceivedOfType("pong").size() > before; }));
        return d;
    }

    // Reports one file of `bytes` and returns its catalogue id.
    std::string Publish(ScriptedDesktop& desktop, const std::string& bytes) {
        const fs::path path = dir / "files" / "song.mp3";
        WriteFile(path, bytes);
        ResourceItem item;
        item.id = "res_song";
        item.device_id = "desk-1";
        item.name = "song.mp3";
        item.folder = "files";
        item.type = "audio";
        item.path = path.string();
        item.size = static_cast<std::int64_t>(bytes.size());
        item.mime_type = "audio/mpeg";
        desktop.SyncCatalogue({item});
        std::string id;
        // The catalogue travels through the tunnel while the HTTP request takes its own
        // connection, so the first look may come too early and is repeated. The id is taken from
        // the relay's answer and not from item.id. It stays empty if the wait runs out.
        EXPECT_TRUE(WaitFor([&] {
            auto j = Http(relay->port(), "GET", "/api/v1/resources", Bearer(token)).json();
            if (!j.is_object() || !j["items"].is_array() || j["items"].empty()) return false;
            id = j["items"][0]["id"].get<std::string>();
            return true;
        }));
        return id;
    }

    // Must be declared before `relay`: members are initialised in the order of declaration, and
    // the relay is started with this path.
    fs::path dir;
    std::unique_ptr<RelayProcess> relay;
    std::string token;
};

// An empty token leaves the Authorization line out altogether, which makes the request an
// anonymous one.
std::string RawGet(const std::string& target, const std::string& token = "") {
    std::string extra = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
    return "GET " + target + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n" + extra + "\r\n";
}

TEST(RelayDeadlines, HalfAHeadIsCutWhileASlowButSteadyDownloadIsNot) {
    // Both deadlines are far shorter than the download below, so a deadline that covered a whole
    // transfer, and not the time without progress, would cut it.
    Bench bench("deadline", {{"READ_TIMEOUT_MS", "500"}, {"WRITE_TIMEOUT_MS", "500"}});
    ScriptedDesktop::Options options;
    options.chunk_bytes = 16 * 1024;
    options.chunk_delay = 120ms;  // 16 pieces: about 2 s, four deadlines long
    auto desktop = bench.Desktop(options);
    // 16 pieces of 16 KiB with 120 ms each make about 1.9 s. Each pause is roughly a quarter of
    // the 500 ms allowed.
    const std::string bytes = PatternBytes(16 * 16 * 1024, 7);
    const std::string id = bench.Publish(*desktop, bytes);

    RawClient trickle(bench.relay->port());
    // The head breaks off in the middle of the Host line and nothing follows. The connection is
    // then left alone while the download runs beside it.
    trickle.Send("GET /api/health HTTP/1.1\r\nHost: re");
    auto download =
        Http(bench.relay->port(), "GET", "/api/v1/resources/" + id + "/download", Bearer(bench.token));
    EXPECT_TRUE(trickle.ClosedByRelay());
    EXPECT_EQ(download.status, 200);
    EXPECT_TRUE(download.complete);
    // Compared inside EXPECT_TRUE so that a failure prints the received size and not 256 KiB of
    // binary data.
    EXPECT_TRUE(download.body == bytes) << download.body.size();
}

TEST(RelayDeadlines, StalledPhoneEndsItsStreamAndTheDesktopHearsAbort) {
    Bench bench("stall", {{"WRITE_TIMEOUT_MS", "500"}});
    auto desktop = bench.Desktop();
    // More than the sockets hold, less than the reply queue: only the write deadline can end it.
    const std::string id = bench.Publish(*desktop, PatternBytes(12 * 1024 * 1024, 3));

    // The small receive buffer lets little data pile up on the phone's side, so the relay's writes
    // soon stop making progress and the deadline starts to matter.
    RawClient phone(bench.relay->port(), "127.0.0.1", 4096);
    phone.Send(RawGet("/api/v1/resources/" + id + "/stream", bench.token));  // and never reads
    // The desktop is still sending when the phone's stream ends. The abort message is how it
    // learns that nobody wants the rest.
    EXPECT_TRUE(WaitFor([&] { return !desktop->ReceivedOfType("stream_abort").empty(); }, 20s))
        << bench.relay->log();
    EXPECT_EQ(Health(bench.relay->port()), 200);
}

TEST(RelayConnectionCap, OneAddressHoldsOnlyItsShare) {
    Bench bench("cap", {{"MAX_CONNECTIONS_PER_ADDRESS", "3"}});
    // Three connections the relay has let in and that stay open, each proven by one answer on it.
    // The bench's own sign-up connections still count until the relay has seen them close, so a
    // connection it refused meanwhile (closed unread) is replaced by a new one.
    std::vector<std::unique_ptr<RawClient>> idle;
    idle.reserve(3);
    while (idle.size() < 3) {
        ASSERT_TRUE(WaitFor([&] {
            auto held = std::make_unique<RawClient>(bench.relay->port());
            // Sent without "Connection: close", so under HTTP/1.1 the connection stays open after
            // the answer and keeps its place in the count. ReadOne fits here because ReadToEnd
            // would wait for a close.
            held->Send("GET /api/health HTTP/1.1\r\nHost: relay\r\n\r\n");
            // Returning false destroys this client and closes its socket, and WaitFor then tries
            // again with a new one. Only connections that got their 200 enter the list.
            if (StatusOf(held->ReadOne()) != 200) return false;
            idle.push_back(std::move(held));
            return true;
        })) << bench.relay->log();
    }
    // Prove the three are held: a fourth from the same address is closed unread.
    RawClient fourth(bench.relay->port());
    EXPECT_TRUE(fourth.ClosedByRelay());

    RawClient other(bench.relay->port(), "127.0.0.2");
    other.Send(RawGet("/api/health"));
    EXPECT_EQ(StatusOf(other.ReadToEnd()), 200);
    // The self-hoster sees who was refused and why.
    EXPECT_TRUE(WaitFor([&] {
        return bench.relay->log().find("已拒绝: 127.0.0.1 (上限 3)") != std::string::npos;
    })) << bench.relay->log();

    // Destroying the client closes its socket, but the relay learns of it a little later. The loop
    // below therefore retries; an attempt refused in between yields status 0.
    idle.pop_back();  // one leaves: room for another
    EXPECT_TRUE(WaitFor([&] {
        RawClient again(bench.relay->port());
        again.Send(RawGet("/api/health"));
        return StatusOf(again.ReadToEnd()) == 200;
    }));
}

TEST(RelayStop, FinishesTheDownloadClosesTunnelsAndTheDesktopReconnectsAfterRestart) {
    // The 8 s of grace leave ample room for the download of about 1.5 s, so it can end by itself
    // and need not be cut when the time is up.
    auto bench =
        std::make_unique<Bench>("stop", std::map<std::string, std::string>{{"SHUTDOWN_GRACE_MS", "8000"}});
    ScriptedDesktop::Options options;
    options.chunk_bytes = 16 * 1024;
    options.chunk_delay = 60ms;  // about 1.5 s in all
    auto desktop = bench->Desktop(options);
    const std::string bytes = PatternBytes(24 * 16 * 1024, 5);
    const std::string id = bench->Publish(*desktop, bytes);

    // Atomic because the phone's thread sets it while the test's thread polls it. `download` and
    // `received` need no such care: after the start they are read only once the thread has been
    // joined.
    std::atomic<bool> started{false};
    HttpResult download;
    std::string received;
    std::thread phone([&] {
        download = Http(bench->relay->port(), "GET", "/api/v1/resources/" + id + "/download",
                        Bearer(bench->token), {}, [&](std::string_view chunk) {
                            received.append(chunk);
                            started = true;
                            return true;
                        });
    });
    // Waits for the first piece, so the stop meets a download in progress. A stop that came
    // earlier could simply refuse the request, and the test would show nothing about finishing
    // one.
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    RawClient idle(bench->relay->port());  // waits for a request head: closed at once

    // Taken before the stop because the second relay has to listen on the same port.
    const std::uint16_t port = bench->relay->port();
    // An exit status of 0 stands for an orderly end. Being killed or running past the 20 s would
    // not count as a graceful stop.
    EXPECT_EQ(bench->relay->Terminate(20s), 0) << bench->relay->log();
    phone.join();
    EXPECT_TRUE(idle.ClosedByRelay());
    EXPECT_TRUE(download.complete);
    EXPECT_TRUE(received == bytes) << received.size();
    EXPECT_TRUE(WaitFor([&] { return desktop->ended(); }));
    EXPECT_NE(desktop->end_reason().find("closed"), std::string::npos) << desktop->end_reason();
    const std::string log = bench->relay->log();
    // The text means "stopped". It shows that the relay reached the end of its shutdown and did
    // not just vanish after closing its sockets.
    EXPECT_NE(log.find("已停止"), std::string::npos) << log;

    // The same relay again, on the same port and data: the desktop's token still holds.
    bench->relay = std::make_unique<RelayProcess>(LARKHOME_SERVER_BINARY, bench->dir,
                                                  std::map<std::string, std::string>{}, port);
    // The bench still holds the token that the first process issued. Desktop() checks the 101 and
    // an answered ping, so the account and the token must both have outlived the restart.
    auto again = bench->Desktop(options);
    EXPECT_FALSE(again->ended());
}

}  // namespace

namespace {

// ------------------------------------------------------------ fairness: caps, proxies, sign-in

std::string Json(const std::map<std::string, std::string>& fields) {
    json::Json j = json::Json::object();
    for (const auto& [k, v] : fields) j[k] = v;
    return j.dump();
}

// Content-Length is taken from the body in bytes, which for text outside ASCII is more than its
// number of characters. `extra` stands before it and must end each of its lines with CRLF.
std::string RawPost(const std::string& target, const std::string& body, const std::string& extra = "") {
    return "POST " + target +
           " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One whole exchange from a chosen loopback address; the raw answer.
std::string Exchange(std::uint16_t port, const char* from, const std::string& request) {
    RawClient client(port, from);
    client.Send(request);
    return client.ReadToEnd();
}

std::string HeaderOf(const std::string& raw, const std::string& name) {
    // The leading CRLF ties the match to the start of a line, so "After" would not be found inside
    // "Retry-After". The comparison is case-sensitive, and a match behind the head is turned down
    // below.
    const std::string key = "\r\n" + name + ": ";
    const auto at = raw.find(key);
    if (at == std::string::npos || at > raw.find("\r\n\r\n")) return {};
    const auto start = at + key.size();
    return raw.substr(start, raw.find("\r\n", start) - start);
}

// Returns the bytes as they came. Chunked framing would stay in the result, so this suits answers
// sent with a plain body.
std::string BodyOf(const std::string& raw) {
    const auto at = raw.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

TEST(RelayConnectionCap, TunnelsAndGuardedRequestsCountAgainstTheirAccountNotTheAddress) {
    // Three per address: the two refused requests below may hold theirs a moment longer while
    // the relay drains them, and the neighbour's sign-up still needs one.
    Bench bench("acct", {{"MAX_CONNECTIONS_PER_ADDRESS", "3"}, {"MAX_CONNECTIONS_PER_ACCOUNT", "5"}});
    std::vector<std::unique_ptr<ScriptedDesktop>> tunnels;
    for (int i = 0; i < 5; ++i) {
        ScriptedDesktop::Options options;
        // The five tunnels use different device ids, so they stand as five separate desktops of
        // the one account.
        options.device_id = "desk-" + std::to_string(i);
        tunnels.push_back(bench.Desktop(options));
    }
    // Five tunnels from one address with a cap of three: everyone else from it still gets in.
    EXPECT_EQ(Health(bench.relay->port()), 200);

    // The account's own cap is full: its next tunnel and request are refused, with the wait, and logged.
    const std::string upgrade =
        "GET /api/v1/tunnel/ws?device_id=desk-5 HTTP/1.1\r\nHost: relay\r\n"
        "Authorization: Bearer " +
        bench.token +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const std::string sixth = Exchange(bench.relay->port(), "127.0.0.1", upgrade);
    EXPECT_EQ(StatusOf(sixth), 429) << sixth;
    EXPECT_EQ(HeaderOf(sixth, "Retry-After"), "5");
    // An ordinary request with the same token meets the same cap as a tunnel: both draw on the
    // five places of the account.
    EXPECT_EQ(Http(bench.relay->port(), "GET", "/api/v1/devices", Bearer(bench.token)).status, 429);
    // The refusal is logged with the account's id and not with an address, which tells it apart
    // from one by the address cap.
    EXPECT_TRUE(WaitFor([&] { return bench.relay->log().find("已拒绝: UserID=") != std::string::npos; }))
        << bench.relay->log();

    // Another account from the same address is not held up by the first one's tunnels.
    const std::string other = RegisterAndLogin(bench.relay->port(), Username("acct"));
    ScriptedDesktop neighbour(bench.relay->port(), other, {.device_id = "desk-n", .upload_dir = bench.dir});
    EXPECT_EQ(neighbour.Connect(), 101);

    // A tunnel that closes gives its place back.
    tunnels.pop_back();
    // The relay notices the closed tunnel with some delay, so the request is repeated until the
    // freed place is there.
    EXPECT_TRUE(WaitFor([&] {
        return Http(bench.relay->port(), "GET", "/api/v1/devices", Bearer(bench.token)).status == 200;
    }));
}

TEST(RelayConnectionCap, BehindATrustedProxyEachClientHasItsOwnShareAndIsLoggedByName) {
    Bench bench("proxy", {{"TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8"},
                          {"MAX_CONNECTIONS_PER_ADDRESS", "2"},
                          {"READ_TIMEOUT_MS", "3000"}});
    const std::uint16_t port = bench.relay->port();
    // Three unfinished requests of one client, all through the proxy: one is one too many.
    std::vector<std::unique_ptr<RawClient>> held;
    for (const char* forwarded : {"203.0.113.7", "198.51.100.1, 203.0.113.7", "203.0.113.7"}) {
        held.push_back(std::make_unique<RawClient>(port));
        // One byte of the announced 100 is sent, so a request that was let in keeps its place
        // until the 3 s read deadline. The checks that follow have to fit into that time.
        held.back()->Send("POST /api/v1/auth/login HTTP/1.1\r\nHost: relay\r\nX-Forwarded-For: " +
                          std::string(forwarded) + "\r\nContent-Length: 100\r\n\r\n{");
    }
    auto health_for = [&](const char* from, const std::string& forwarded) {
        return StatusOf(Exchange(port, from, Get("/api/health", "X-Forwarded-For: " + forwarded + "\r\n")));
    };
    // Meanwhile the proxy's other clients, and a client behind two trusted hops, are served.
    EXPECT_EQ(health_for("127.0.0.1", "203.0.113.8"), 200);
    EXPECT_EQ(health_for("127.0.0.1", "203.0.113.9, 10.1.2.3"), 200);
    // A peer that is no proxy cannot claim to be someone else.
    EXPECT_EQ(health_for("127.0.0.2", "203.0.113.7"), 200);

    // Exactly one was refused, with the wait; the other two ran into the read deadline.
    std::multiset<int> statuses;
    for (auto& client : held) {
        const std::string answer = client->ReadToEnd();
        statuses.insert(StatusOf(answer));
        if (StatusOf(answer) == 429) {
            EXPECT_EQ(HeaderOf(answer, "Retry-After"), "5") << answer;
        }
    }
    EXPECT_EQ(statuses, (std::multiset<int>{0, 0, 429}));

    const auto logged = [&](const std::string& text) {
        return WaitFor([&] { return bench.relay->log().find(text) != std::string::npos; });
    };
    EXPECT_TRUE(logged("已拒绝: 203.0.113.7 (上限 2)")) << bench.relay->log();
    EXPECT_TRUE(logged("203.0.113.8 | GET     \"/api/health\"")) << bench.relay->log();
    EXPECT_TRUE(logged("203.0.113.9 | GET     \"/api/health\"")) << bench.relay->log();
    // The peer's real address is logged here, not the one it put into the header.
    EXPECT_TRUE(logged("127.0.0.2 | GET     \"/api/health\"")) << bench.relay->log();
}

// `raw`, when given, receives the whole answer so that a caller can look at its Retry-After header
// or print it on failure.
int LoginFrom(std::uint16_t port, const char* from, const std::string& user, const std::string& password,
              std::string* raw = nullptr) {
    const std::string answer = Exchange(
        port, from, RawPost("/api/v1/auth/login", Json({{"username", user}, {"password", password}})));
    if (raw) *raw = answer;
    return StatusOf(answer);
}

int RegisterFrom(std::uint16_t port, const char* from, const std::string& user, const std::string& password) {
    return StatusOf(Exchange(
        port, from, RawPost("/api/v1/auth/register", Json({{"username", user}, {"password", password}}))));
}

TEST(RelaySignIn, GuessesAreSlowedPerNameAndAddressWhileTheOwnerElsewhereSignsIn) {
    Bench bench("signin");
    const std::uint16_t port = bench.relay->port();
    const std::string owner = Username("own");
    ASSERT_EQ(RegisterFrom(port, "127.0.0.1", owner, "right-pw"), 200);
    // Five wrong passwords are checked and answered with 401. The sixth attempt from this address
    // for this name is the first to be held back.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(LoginFrom(port, "127.0.0.9", owner, "wrong-pw"), 401) << i;
    std::string raw;
    EXPECT_EQ(LoginFrom(port, "127.0.0.9", owner, "wrong-pw", &raw), 429) << raw;
    // A missing header gives an empty string, which atoi turns into 0, so the lower bound of 1
    // also proves that the header is there.
    const int wait = std::atoi(HeaderOf(raw, "Retry-After").c_str());
    EXPECT_GE(wait, 1) << raw;
    EXPECT_LE(wait, 15 * 60) << raw;
    // Even the right password waits there: it is not even checked.
    EXPECT_EQ(LoginFrom(port, "127.0.0.9", owner, "right-pw"), 429);
    // The owner on another address is never locked out, and a success there starts afresh.
    EXPECT_EQ(LoginFrom(port, "127.0.0.10", owner, "right-pw"), 200);

    // Spraying many names from one address meets the address's own limit.
    int refused_at = -1;
    // Each name is tried once, so the limit of five for a name and address plays no part. Indexes
    // 0 to 19 are the twenty checked guesses and index 20 is the first refused. The loop goes up
    // to 25 so that a limit set slightly too high shows as a wrong number and not just as -1.
    for (int i = 0; i < 25 && refused_at < 0; ++i) {
        if (LoginFrom(port, "127.0.0.11", "spray" + std::to_string(i), "guess-pw") == 429) refused_at = i;
    }
    EXPECT_EQ(refused_at, 20);
    EXPECT_EQ(LoginFrom(port, "127.0.0.12", owner, "right-pw"), 200);
}

TEST(RelaySignIn, RegistrationsHaveARatePerAddress) {
    // With the bench's own sign-up counted, the two successes below fill the limit of three and
    // the next one is refused.
    Bench bench("reg", {{"REGISTRATIONS_PER_ADDRESS_PER_HOUR", "3"}});  // the bench itself made one
    const std::uint16_t port = bench.relay->port();
    auto register_from = [&](const char* from, std::string* raw = nullptr) {
        const std::string answer = Exchange(
            port, from,
            RawPost("/api/v1/auth/register", Json({{"username", Username("r")}, {"password", "secret1"}})));
        if (raw) *raw = answer;
        return StatusOf(answer);
    };
    EXPECT_EQ(register_from("127.0.0.1"), 200);
    EXPECT_EQ(register_from("127.0.0.1"), 200);
    std::string raw;
    EXPECT_EQ(register_from("127.0.0.1", &raw), 429) << raw;
    EXPECT_GE(std::atoi(HeaderOf(raw, "Retry-After").c_str()), 1) << raw;
    EXPECT_EQ(register_from("127.0.0.13"), 200);
}

// Each request on a connection of its own from `from`, all sent before any answer is read, so
// the relay has them all at once; the statuses of the answers.
std::multiset<int> AllAtOnce(std::uint16_t port, const char* from, const std::vector<std::string>& requests) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < requests.size(); ++i)
        clients.push_back(std::make_unique<RawClient>(port, from));
    for (std::size_t i = 0; i < requests.size(); ++i) clients[i]->Send(requests[i]);
    std::multiset<int> statuses;
    // The answers may be finished in any order, so only how often each status occurs is kept.
    for (auto& client : clients) statuses.insert(StatusOf(client->ReadToEnd()));
    return statuses;
}

std::string LoginRequest(const std::string& user, const std::string& password) {
    return RawPost("/api/v1/auth/login", Json({{"username", user}, {"password", password}}));
}

TEST(RelaySignIn, ParallelSignInsOfOneNameAreCheckedInTurnSoHonestOnesPassAndGuessesDoNot) {
    Bench bench("turns");
    const std::uint16_t port = bench.relay->port();
    const std::string owner = Username("home");
    ASSERT_EQ(RegisterFrom(port, "127.0.0.1", owner, "right-pw"), 200);
    // Ten phones of one household sign in at once from their one address: all get in.
    EXPECT_EQ(AllAtOnce(port, "127.0.0.20", std::vector<std::string>(10, LoginRequest(owner, "right-pw"))),
              std::multiset<int>({200, 200, 200, 200, 200, 200, 200, 200, 200, 200}));
    // Twelve guesses at once from another address: five are checked, the rest wait out the lock.
    const std::multiset<int> guesses =
        AllAtOnce(port, "127.0.0.21", std::vector<std::string>(12, LoginRequest(owner, "wrong-pw")));
    // 5 + 7 accounts for all twelve requests. A count that was updated only after each check would
    // let more than five guesses through when they arrive together.
    EXPECT_EQ(guesses.count(401), 5u);
    EXPECT_EQ(guesses.count(429), 7u);
    // The lock set by the parallel guesses also holds for a later single attempt, even with the
    // right password, while the next line shows another address unaffected.
    EXPECT_EQ(LoginFrom(port, "127.0.0.21", owner, "right-pw"), 429);
    EXPECT_EQ(LoginFrom(port, "127.0.0.22", owner, "right-pw"), 200);
}

TEST(RelaySignIn, RefusedSignInsWithHugeNamesLeaveTheRelayAsSmallAsItWas) {
    Bench bench("hugename");
    const std::uint16_t port = bench.relay->port();
    // Twenty failures lock the address: every later attempt from it is refused before its check.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(LoginFrom(port, "127.0.0.30", "nobody" + std::to_string(i), "guess-pw"), 401) << i;
    ASSERT_EQ(LoginFrom(port, "127.0.0.30", "nobody", "guess-pw"), 429);
    // The starting point is taken once the address is locked, so memory used for the start and for
    // the first sign-ins is not counted as growth.
    const long before = ProcStatusKiB(bench.relay->pid(), "VmRSS");
    // Each name is this padding plus a different number, so a relay that remembered names would
    // need a new entry of about 8 kB for every attempt.
    const std::string padding(8000, 'n');
    for (int i = 0; i < 4000; ++i)
        ASSERT_EQ(LoginFrom(port, "127.0.0.30", padding + std::to_string(i), "guess-pw"), 429) << i;
    const long grown = ProcStatusKiB(bench.relay->pid(), "VmRSS") - before;
    // Remembering each name would take some 64 MB here.
    EXPECT_LT(grown, 16 * 1024) << grown << " KiB";
}

TEST(RelaySignIn, TheDeletionPasswordCountsAsASignInOfThatName) {
    Bench bench("delpw");
    const std::uint16_t port = bench.relay->port();
    const std::string owner = Username("del");
    ASSERT_EQ(RegisterFrom(port, "127.0.0.1", owner, "right-pw"), 200);
    const std::string token =
        json::Json::parse(BodyOf(Exchange(port, "127.0.0.1", LoginRequest(owner, "right-pw"))))["token"]
            .get<std::string>();
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    // Built by hand because the other helpers make GET and POST requests. The token is the same
    // from whichever address it is called, so differences between the calls come from the address
    // and the password.
    auto delete_from = [&](const char* from, const std::string& password, std::string* raw = nullptr) {
        const std::string body = Json({{"password", password}});
        const std::string answer =
            Exchange(port, from,
                     "DELETE /api/v1/auth/account HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n" + bearer +
                         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
        if (raw) *raw = answer;
        return StatusOf(answer);
    };
    // Five wrong passwords are checked here as well and the sixth is refused, the same numbers as
    // at sign-in.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(delete_from("127.0.0.40", "wrong-pw"), 401) << i;
    std::string raw;
    EXPECT_EQ(delete_from("127.0.0.40", "wrong-pw", &raw), 429) << raw;
    EXPECT_GE(std::atoi(HeaderOf(raw, "Retry-After").c_str()), 1) << raw;
    // The same lock holds for signing in with that name there; elsewhere the owner is free.
    EXPECT_EQ(LoginFrom(port, "127.0.0.40", owner, "right-pw"), 429);
    EXPECT_EQ(LoginFrom(port, "127.0.0.41", owner, "right-pw"), 200);
    // Stands last because it succeeds: the account is gone afterwards and could not serve another
    // check.
    EXPECT_EQ(delete_from("127.0.0.41", "right-pw", &raw), 200) << raw;
}

// ------------------------------------------------------------ tunnel handshake

TEST(RelayTunnelEntry, DeviceIdsThatCanNeverWorkAreRefusedAtTheHandshake) {
    Bench bench("devid");
    const std::uint16_t port = bench.relay->port();
    // The limit counts bytes: 128 pass and 129 do not. "%C2%85" is valid UTF-8 but encodes the
    // control character U+0085, so checking the encoding alone would let it through. The Chinese
    // id shows that characters outside ASCII are welcome.
    const struct {
        const char* what;
        std::string id;  // as it stands in the query
        int status;
    } cases[] = {
        {"cr_lf", "desk%0D%0AX-Injected", 400},
        {"invalid_utf8", "desk%FF%FE", 400},
        {"tab", "desk%09one", 400},
        {"del", "desk%7F", 400},
        {"c1_control", "desk%C2%85", 400},
        {"longer_than_128_bytes", std::string(129, 'd'), 400},
        {"ten_kilobytes", std::string(10000, 'k'), 400},
        {"exactly_128_bytes", std::string(128, 'e'), 101},
        {"chinese", "%E4%B9%A6%E6%88%BF%E7%94%B5%E8%84%91", 101},
        {"plain", "desk-plain", 101},
    };
    // Counts the ids that got a tunnel, three with the table as it stands, for the comparison with
    // the device list at the end.
    std::size_t accepted = 0;
    for (const auto& c : cases) {
        if (c.status == 101) {
            ScriptedDesktop desktop(port, bench.token, {.device_id = c.id, .upload_dir = bench.dir});
            EXPECT_EQ(desktop.Connect(), 101) << c.what;
            ++accepted;
            continue;
        }
        // The handshake itself is answered with the usual JSON error.
        RawClient desktop(port);
        desktop.Send("GET /api/v1/tunnel/ws?device_id=" + c.id +
                     " HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer " + bench.token +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        // The request asks for an upgrade and not for a close, so the relay may keep the
        // connection open. ReadOne returns once the announced body is complete.
        const std::string answer = desktop.ReadOne();
        EXPECT_EQ(StatusOf(answer), 400) << c.what << " " << answer;
        // The last argument turns exceptions off, so a body that is not JSON gives a value that is
        // no object. The check then fails with the answer printed, and the test does not end in an
        // exception.
        const json::Json body = json::Json::parse(BodyOf(answer), nullptr, false);
        EXPECT_TRUE(body.is_object() && body["error"].is_string()) << c.what << " " << answer;
    }
    // Only the usable ids were filed.
    EXPECT_TRUE(WaitFor([&] {
        // The list has to match the accepted count exactly: a refused id that was stored all the
        // same would make it longer.
        const auto reply = Http(port, "GET", "/api/v1/devices", Bearer(bench.token)).json();
        return reply.is_object() && reply["devices"].is_array() && reply["devices"].size() == accepted;
    })) << Http(port, "GET", "/api/v1/devices", Bearer(bench.token)).body;
}

// ------------------------------------------------------------ reverse proxies

TEST(RelayProxies, ATrustedNetworkThatTakesInThePublicIsWarnedOfAtStart) {
    const struct {
        const char* trusted;
        bool warned;
    } cases[] = {
        {"0.0.0.0/0", true}, {"::/0", true}, {"1.0.0.0/7", true}, {"10.0.0.0/8 fc00::/7 127.0.0.1", false}};
    for (const auto& c : cases) {
        Bench bench("wide", {{"TRUSTED_PROXIES", c.trusted}});
        // Start-up warnings come before the relay listens, so the log is complete here.
        ASSERT_TRUE(WaitFor([&] { return bench.relay->log().find("成功启动") != std::string::npos; }));
        EXPECT_EQ(bench.relay->log().find("TRUSTED_PROXIES 中的网络过宽") != std::string::npos, c.warned)
            << c.trusted << "\n"
            << bench.relay->log();
    }
}

TEST(RelayProxies, AForwardedForFromAnUndeclaredLocalProxyIsWarnedOfOnce) {
    const struct {
        const char* trusted;
        int warnings;
    } cases[] = {{"", 1}, {"127.0.0.1", 0}};
    for (const auto& c : cases) {
        Bench bench("undeclared", {{"TRUSTED_PROXIES", c.trusted}});
        // Three different clients behind one undeclared proxy must lead to one warning in total,
        // not to one for each client.
        for (const char* client : {"203.0.113.7", "203.0.113.8", "203.0.113.9"})
            EXPECT_EQ(
                StatusOf(Exchange(bench.relay->port(), "127.0.0.1",
                                  Get("/api/health", "X-Forwarded-For: " + std::string(client) + "\r\n"))),
                200);
        auto count = [](const std::string& text, const std::string& what) {
            int seen = 0;
            for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++seen;
            return seen;
        };
        // A warning comes before its request's answer, the access line after it.
        ASSERT_TRUE(WaitFor([&] { return count(bench.relay->log(), "\"/api/health\"") == 3; }))
            << bench.relay->log();
        const std::string log = bench.relay->log();
        // Counted in a copy of the log taken after all three access lines were seen, so a second
        // or third warning would be in it.
        const int seen = count(log, "未声明代理");
        EXPECT_EQ(seen, c.warnings) << c.trusted << "\n" << log;
    }
}

// ------------------------------------------------------------ the texts of refusals

std::string ErrorText(const std::string& raw) {
    const auto j = json::Json::parse(BodyOf(raw), nullptr, false);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>()
                                                                          : "(no error text) " + raw;
}

// The window translates the relay's refusals from the shared table, so every refusal of the
// account routes, the guard, the caps and the throttle must be one of the table's texts.
TEST(RelayReplyTexts, EveryRefusalIsOneOfTheSharedTexts) {
    Bench bench("texts", {{"REGISTRATIONS_PER_ADDRESS_PER_HOUR", "1"}, {"MAX_CONNECTIONS_PER_ACCOUNT", "2"}});
    const std::uint16_t port = bench.relay->port();
    // Checks the text twice: against the template expected for this refusal, and against the full
    // list. The second catches a template that the relay uses but that was left out of kAll.
    auto expect_text = [&](const std::string& raw, int status, std::string_view templ, const char* what) {
        EXPECT_EQ(StatusOf(raw), status) << what << ": " << raw;
        const std::string error = ErrorText(raw);
        EXPECT_TRUE(text::match_template(templ, error)) << what << ": " << error;
        bool listed = false;
        for (const std::string_view known : relay_text::kAll)
            listed = listed || text::match_template(known, error);
        EXPECT_TRUE(listed) << what << ": " << error;
    };
    auto post = [&](const char* from, const std::string& target, const std::string& body,
                    const std::string& extra = "") {
        return Exchange(port, from, RawPost(target, body, extra));
    };
    auto signup = [&](const char* from, const json::Json& fields) {
        return post(from, "/api/v1/auth/register", fields.dump());
    };
    // The character takes three bytes in UTF-8, so 25 of them make 75 bytes. The password is short
    // in characters and is refused for its bytes.
    std::string han_password;
    for (int i = 0; i < 25; ++i) han_password += "密";

    expect_text(post("127.0.0.21", "/api/v1/auth/register", "{}"), 400, relay_text::kInvalidRequest, "empty");
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, "\x01ce" would be read as a single escape.
    expect_text(signup("127.0.0.21", {{"username",
                                       "ali\x01"
                                       "ce"},
                                      {"password", "secret1"}}),
                400, relay_text::kUsernameHasControlChar, "control character");
    expect_text(signup("127.0.0.21", {{"username", "carol"}, {"password", han_password}}), 400,
                relay_text::kPasswordTooManyBytes, "73 bytes");
    // The explicit length of 11 (6 + 1 + 4) keeps the NUL and the tail. Built from the literal
    // alone, the string would end at "secret". Three sign-ups from this address were turned down
    // before, and this one still gets 400, so refused ones do not use up the limit of one an hour.
    expect_text(signup("127.0.0.21", {{"username", "carol"}, {"password", std::string("secret\0tail", 11)}}),
                400, relay_text::kPasswordHasNul, "NUL in the password");

    const std::string owner = Username("own");
    ASSERT_EQ(StatusOf(signup("127.0.0.22", {{"username", owner}, {"password", "right-pw"}})), 200);
    // The address has already used its single registration, yet the answer is "taken" and not the
    // rate text. The name is thus looked at before the rate, and the call after this one needs a
    // free name to reach the rate.
    expect_text(signup("127.0.0.22", {{"username", owner}, {"password", "right-pw"}}), 400,
                relay_text::kUsernameTaken, "taken");
    expect_text(signup("127.0.0.22", {{"username", "r" + owner}, {"password", "right-pw"}}), 429,
                relay_text::kRegisterTooSoon, "registration rate");

    std::string raw;
    for (int i = 0; i < 5; ++i) {
        raw = post("127.0.0.23", "/api/v1/auth/login",
                   json::Json({{"username", owner}, {"password", "no-pw"}}).dump());
        expect_text(raw, 401, relay_text::kWrongCredentials, "wrong password");
    }
    raw = post("127.0.0.23", "/api/v1/auth/login",
               json::Json({{"username", owner}, {"password", "no-pw"}}).dump());
    expect_text(raw, 429, relay_text::kLoginTooSoon, "sign-in rate");
    // The template's placeholder yields the seconds shown to the user. They must be the same as in
    // the Retry-After header of the same answer.
    EXPECT_EQ(*text::match_template(relay_text::kLoginTooSoon, ErrorText(raw)),
              std::vector<std::string_view>{HeaderOf(raw, "Retry-After")});
    // The address is locked for this name by now, but a body that cannot be parsed names nobody
    // and still gets the text for an invalid request.
    expect_text(post("127.0.0.23", "/api/v1/auth/login", "{\"username\":"), 400, relay_text::kInvalidRequest,
                "broken body");
    // A million bytes are announced and none is sent, so the refusal follows from the header
    // alone.
    expect_text(Exchange(port, "127.0.0.23",
                         "POST /api/v1/auth/login HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n"
                         "Content-Length: 1000000\r\n\r\n"),
                413, relay_text::kBodyTooLarge, "oversized body");

    const auto me = [&](const std::string& token) {
        return Exchange(port, "127.0.0.24",
                        "GET /api/v1/auth/me HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n"
                        "Authorization: Bearer " +
                            token + "\r\n\r\n");
    };
    expect_text(me(""), 401, relay_text::kTokenMissing, "no token");
    expect_text(me("not.a.token"), 401, relay_text::kTokenInvalid, "bad token");
    const std::string bearer = "Authorization: Bearer " + bench.token + "\r\n";
    auto remove = [&](const std::string& body) {
        return Exchange(port, "127.0.0.24",
                        "DELETE /api/v1/auth/account HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n" +
                            bearer + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    expect_text(remove(""), 400, relay_text::kPasswordConfirmationRequired, "no confirmation");
    expect_text(remove(R"({"password":"wrong-pw"})"), 401, relay_text::kIncorrectPassword,
                "wrong confirmation");
    // "secret123" is the password of the account the bench signed up. The successful deletion
    // comes after the two refused ones, because they need the account to exist.
    ASSERT_EQ(StatusOf(remove(R"({"password":"secret123"})")), 200);
    // The token was accepted a moment ago and has not changed. The account behind it is gone, so
    // the text differs from the one for a malformed token.
    expect_text(me(bench.token), 401, relay_text::kAccountGone, "deleted account");

    // An account whose two tunnels hold its places: its next request is refused.
    const std::string made = signup("127.0.0.26", {{"username", Username("cap")}, {"password", "secret1"}});
    ASSERT_EQ(StatusOf(made), 200) << made;
    const std::string token = json::Json::parse(BodyOf(made))["token"].get<std::string>();
    std::vector<std::unique_ptr<ScriptedDesktop>> tunnels;
    // Two tunnels fill the account's cap of two. They stay in the vector so that both are still
    // open when the next request arrives.
    for (const char* device : {"desk-a", "desk-b"}) {
        tunnels.push_back(std::make_unique<ScriptedDesktop>(
            port, token, ScriptedDesktop::Options{.device_id = device, .upload_dir = bench.dir}));
        ASSERT_EQ(tunnels.back()->Connect(), 101);
    }
    expect_text(Exchange(port, "127.0.0.26",
                         "GET /api/v1/devices HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n"
                         "Authorization: Bearer " +
                             token + "\r\n\r\n"),
                429, relay_text::kTooManyConnections, "connection cap");
}

TEST(RelayReplyTexts, ANewUserNameIsCheckedAsItWillBeStored) {
    Bench bench("names");
    const std::uint16_t port = bench.relay->port();
    const std::string min_line =
        "请求参数不合法: Key: 'RegisterReq.Username' Error:Field validation for 'Username' failed on the 'min' tag";
    struct Case {
        const char* name;
        std::string username;
        int status;
        std::string error;  // "" for a success
    };
    const std::string base = Username("n");
    // The length rule applies to the trimmed name: "  ab  " has six characters but leaves two.
    // Control characters inside a name are refused and not removed. The padded name comes last and
    // is the one that is really registered; the refused cases before it must not have taken it.
    const Case cases[] = {
        {"six blanks", "      ", 400, min_line},
        {"two letters in blanks", "  ab  ", 400, min_line},
        {"NUL inside", base + std::string("\0x", 2), 400, std::string(relay_text::kUsernameHasControlChar)},
        {"line feed inside", base + "\nx", 400, std::string(relay_text::kUsernameHasControlChar)},
        {"C1 control inside",
         base + "\xc2\x85"
                "x",
         400, std::string(relay_text::kUsernameHasControlChar)},
        {"padded", "  " + base + "  ", 200, ""},
    };
    for (const auto& c : cases) {
        const std::string raw =
            Exchange(port, "127.0.0.31",
                     RawPost("/api/v1/auth/register",
                             json::Json({{"username", c.username}, {"password", "secret1"}}).dump()));
        EXPECT_EQ(StatusOf(raw), c.status) << c.name << ": " << raw;
        if (!c.error.empty()) {
            EXPECT_EQ(ErrorText(raw), c.error) << c.name;
        }
    }
    // The padded name was stored trimmed, and signs in under it.
    const auto login = Http(port, "POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                            json::Json{{"username", base}, {"password", "secret1"}}.dump());
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.json()["user"]["username"], base);
}

// ------------------------------------------------------------ smaller faults

std::string UploadHead(const std::string& token, const std::string& boundary,
                       const std::string& length_or_chunked) {
    return "POST /api/v1/resources/upload HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nAuthorization: Bearer " +
           token + "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n" +
           length_or_chunked + "\r\n\r\n";
}

TEST(RelaySmallerFaults, ASlowUploadThatKeepsComingIsNotCut) {
    Bench bench("slowup", {{"READ_TIMEOUT_MS", "1500"}});
    auto desktop = bench.Desktop();
    // With the multipart framing the body is a little over 3000 bytes, so the loop below sends at
    // least 31 pieces with a pause of 100 ms after each.
    const std::string content = PatternBytes(3000, 11);
    const std::string body = MultipartBody("xyzzy", "slow.bin", content);
    RawClient phone(bench.relay->port());
    phone.Send(UploadHead(bench.token, "xyzzy", "Content-Length: " + std::to_string(body.size())));
    // About 3 s in all: two read deadlines, each piece well within one.
    for (std::size_t at = 0; at < body.size(); at += 100) {
        phone.Send(std::string_view(body).substr(at, 100));
        std::this_thread::sleep_for(100ms);
    }
    const std::string answer = phone.ReadToEnd();
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    // The desktop writes the file, so it is polled for. Comparing the content as well keeps a file
    // that is still being written from passing as finished.
    EXPECT_TRUE(WaitFor(
        [&] { return fs::exists(bench.dir / "slow.bin") && ReadFile(bench.dir / "slow.bin") == content; }));
}

TEST(RelaySmallerFaults, AnUploadWithAnOversizedTrailerIsRefusedAs400) {
    Bench bench("trailer");
    auto desktop = bench.Desktop();
    const std::string body = MultipartBody("xyzzy", "t.bin", "abc");
    // Chunk sizes are written in hexadecimal: a body of 200 bytes would be announced as "c8".
    char size[16];
    (void)std::snprintf(size, sizeof size, "%zx", body.size());
    RawClient phone(bench.relay->port());
    // The whole multipart body is one valid chunk and the zero chunk ends it. What is wrong with
    // the request is only the 20 KiB trailer field, which arrives after the upload's data.
    phone.Send(UploadHead(bench.token, "xyzzy", "Transfer-Encoding: chunked") + size + "\r\n" + body +
               "\r\n0\r\n" + "X-Pad: " + std::string(20 * 1024, 'p') + "\r\n\r\n");
    const std::string answer = phone.ReadToEnd();
    EXPECT_EQ(StatusOf(answer), 400) << answer;
    // The text says that the handler gave no answer. Its absence shows that the 400 was given
    // deliberately and was not a fallback for a handler that returned in silence.
    EXPECT_EQ(bench.relay->log().find("处理函数未作应答"), std::string::npos) << bench.relay->log();
}

TEST(RelaySmallerFaults, AnUploadCutByThePhoneIsLoggedAsThePhoneGoingAway) {
    Bench bench("cut", {{"READ_TIMEOUT_MS", "1000"}});
    auto desktop = bench.Desktop();
    // A million bytes are announced and about 64 KiB are sent, so both cases break off inside the
    // file part, after the upload has begun.
    const std::string head = UploadHead(bench.token, "xyzzy", "Content-Length: 1000000");
    const std::string start =
        "--xyzzy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.bin\"\r\n\r\n" +
        PatternBytes(64 * 1024, 17);
    // A phone that has left cannot be answered, so its 499 shows in the log alone. One that merely
    // stops is still connected and must receive its 408.
    const struct {
        const char* what;
        bool phone_leaves;  // else it stops sending and waits
        int status;
        const char* logged;
    } cases[] = {{"phone_leaves", true, 499, "客户端在请求体传完前断开"},
                 {"phone_stops_sending", false, 408, "客户端停止发送请求体"}};
    for (const auto& c : cases) {
        RawClient phone(bench.relay->port());
        phone.Send(head + start);
        if (c.phone_leaves) {
            phone.Close();  // mid-body: a cancelled upload
        } else {
            const std::string answer = phone.ReadToEnd();
            EXPECT_EQ(StatusOf(answer), c.status) << answer;
        }
        // The status as it stands between the bars of an access line, for example "| 499 |".
        const std::string access = fmt::format("| {} |", c.status);
        EXPECT_TRUE(WaitFor([&] {
            const std::string log = bench.relay->log();
            return log.find(c.logged) != std::string::npos && log.find(access) != std::string::npos;
        })) << c.what
            << "\n"
            << bench.relay->log();
    }
    EXPECT_EQ(bench.relay->log().find("处理函数未作应答"), std::string::npos) << bench.relay->log();
    // A cut upload is the client's doing, so it must not show up as an error of the relay.
    EXPECT_EQ(bench.relay->log().find("| 500 |"), std::string::npos) << bench.relay->log();
}

TEST(RelaySmallerFaults, AnUploadWithNoDesktopIsRefusedBeforeItsBody) {
    Bench bench("offline");
    RawClient phone(bench.relay->port());
    // 50 MB announced, a few bytes sent: the answer must not wait for the rest.
    phone.Send(UploadHead(bench.token, "xyzzy", "Content-Length: 50000000") + "--xyzzy\r\n");
    const std::string answer = phone.ReadToEnd();
    EXPECT_EQ(StatusOf(answer), 503) << answer;
    EXPECT_EQ(bench.relay->log().find("upload_"), std::string::npos);
}

TEST(RelaySmallerFaults, AClientThatHalfClosesAfterItsRequestGetsItsAnswer) {
    Bench bench("halfclose");
    auto desktop = bench.Desktop();
    const std::string bytes = PatternBytes(256 * 1024, 13);
    const std::string id = bench.Publish(*desktop, bytes);
    for (const char* route : {"/stream", "/download"}) {
        RawClient phone(bench.relay->port());
        phone.Send(RawGet("/api/v1/resources/" + id + route, bench.token));
        // The relay now reads an end of stream on this connection. It must not take that for a
        // client that has left and drop the answer.
        phone.ShutdownSend();
        const std::string answer = phone.ReadToEnd();
        EXPECT_EQ(StatusOf(answer), 200) << route << " " << answer.substr(0, 200);
        EXPECT_TRUE(BodyOf(answer) == bytes) << route << " " << BodyOf(answer).size();
    }
    // The same check on a route that answers by itself, with no desktop involved.
    RawClient plain(bench.relay->port());
    plain.Send(RawGet("/api/v1/auth/me", bench.token));
    plain.ShutdownSend();
    EXPECT_EQ(StatusOf(plain.ReadToEnd()), 200);
}

TEST(RelaySmallerFaults, AClientValueInTheLogIsCutWithItsLengthNoted) {
    Bench bench("longlog");
    ScriptedDesktop::Options options;
    options.device_name = std::string(12000, 'n');
    auto desktop = bench.Desktop(options);
    std::string line;
    ASSERT_TRUE(WaitFor([&] {
        const std::string log = bench.relay->log();
        // The text reports an incoming tunnel request. The wait is needed because the log is read
        // while the relay is still writing it.
        const auto at = log.find("收到隧道连接请求");
        if (at == std::string::npos) return false;
        // Cuts out the line around the match: it starts behind the previous newline and ends
        // before the next. On the first line of the log rfind gives npos, which plus 1 wraps to 0,
        // so the formula still holds.
        line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
        return true;
    }));
    EXPECT_LT(line.size(), 600u) << line.size();
    EXPECT_NE(line.find("…(12000 bytes)"), std::string::npos) << line.substr(0, 600);
}

TEST(RelaySmallerFaults, TheSqliteFilesAreOwnerOnly) {
    const fs::path dir = MakeTempDir("perm");
    fs::create_directories(dir / "data");
    // Set explicitly, because the mode of a new directory depends on the umask of whoever runs the
    // test.
    fs::permissions(dir / "data", fs::perms(0755));
    const fs::path db = dir / "data" / "relay.db";
    WriteFile(db.string() + "-shm", "");  // an older relay's, readable to all
    fs::permissions(db.string() + "-shm", fs::perms(0644));
    // Masks the file type and keeps the permission bits. A missing file gives -1, so it fails the
    // comparison and does not slip through.
    auto mode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    {
        RelayProcess relay(LARKHOME_SERVER_BINARY, dir, {{"SQLITE_PATH", db.string()}});
        // Signing up writes to the database, so the files that belong to it have been created
        // before their modes are read.
        RegisterAndLogin(relay.port(), Username("perm"));
        // Checked while the relay runs, since SQLite normally removes the -wal and -shm files when
        // the last connection closes.
        for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(db.string() + suffix), 0600) << suffix;
        EXPECT_EQ(mode(dir / "data"), 0755);  // the operator's folder is left as it was
    }
    fs::remove_all(dir);
}

}  // namespace

namespace {

// ------------------------------------------------------------ the tunnels' message budget

int CatalogueTotal(std::uint16_t port, const std::string& token) {
    auto j = Http(port, "GET", "/api/v1/resources?page_size=1", Bearer(token)).json();
    return j.is_object() ? j.value("total", 0) : 0;
}

// Counts without overlap by continuing behind each match. `what` must not be empty, or the search
// would stop advancing.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(RelayTunnelBudget, AnAnnouncedLargeMessageThatStopsKeepsNoOtherAccountWaiting) {
    Bench bench("budget");
    const std::uint16_t port = bench.relay->port();
    // One account announces a message of the whole limit and sends 55 bytes of it.
    RawTunnel holder(port, bench.token, "holder");
    // The beginning of a plausible catalogue message, so the relay sees an ordinary large report
    // that has simply not arrived yet. The length check below keeps the 55 bytes within the text.
    const std::string start = R"({"type":"sync_resources","device_id":"holder","payload":[{"id":"r)";
    ASSERT_GE(start.size(), 55u);
    // The frame head promises 64 MiB, that is 67108864 bytes, and 55 follow. Whatever the relay
    // sets aside for the announced size stays occupied while nothing more comes.
    ASSERT_TRUE(holder.Send(RawTunnel::FrameHead(64 * 1024 * 1024) + start.substr(0, 55)));

    // Another account's desktop reports a 2 MB catalogue and pings behind it.
    const std::string token = RegisterAndLogin(port, Username("other"));
    ScriptedDesktop::Options options;
    options.device_id = "other-desk";
    ScriptedDesktop other(port, token, options);
    ASSERT_EQ(other.Connect(), 101);
    other.Send(TunnelMessage::simple("ping"));
    ASSERT_TRUE(WaitFor([&] { return other.ReceivedOfType("pong").size() == 1; }));
    // 2 MB: the records' other keys take about 250 bytes each.
    other.SyncCatalogue(BigCatalogue("other-desk", 5000, 2'000'000 - 5000 * 250));
    // The second ping stands behind the catalogue in the same tunnel, so its pong shows that the
    // relay got through the large message and went on reading.
    other.Send(TunnelMessage::simple("ping"));
    const bool served = WaitFor(
        [&] { return CatalogueTotal(port, token) == 5000 && other.ReceivedOfType("pong").size() == 2; }, 10s);
    EXPECT_TRUE(served) << "filed " << CatalogueTotal(port, token) << ", pongs "
                        << other.ReceivedOfType("pong").size();

    // The holder's tunnel was cut to make room, each step logged once.
    EXPECT_TRUE(holder.ClosedWithin(20s));
    EXPECT_TRUE(WaitFor([&] { return Count(bench.relay->log(), "✂️ 隧道消息占用超出本账户份额") == 1; }));
    const std::string log = bench.relay->log();
    // The relay has to look at its budget again and again while a message waits, so a single line
    // proves that the wait is logged once and not at every look.
    EXPECT_EQ(Count(log, "⏳ 隧道消息等待读取额度"), 1u) << log;
    EXPECT_EQ(Count(log, "✂️ 隧道消息占用超出本账户份额"), 1u) << log;
    // The other desktop goes on as before.
    other.Send(TunnelMessage::simple("ping"));
    EXPECT_TRUE(WaitFor([&] { return other.ReceivedOfType("pong").size() == 3; }));
}

TEST(RelayTunnelBudget, AMessageWhoseBytesStopComingIsCutWhileASteadyOneIsNot) {
    Bench bench("pace");
    const std::uint16_t port = bench.relay->port();
    struct Case {
        const char* name;
        std::size_t announced;
        std::size_t sent_at_once;
        // Also decides the rate: a piece is followed by this pause. A `piece` of 0 means that
        // nothing is sent after the first part.
        std::chrono::milliseconds pause;  // between the further pieces
        std::size_t piece;                // bytes of each further piece
        bool cut;
    };
    // The first two stop for good, one close to its end and one in a small message. The third
    // keeps moving but far too slowly. The last sends 24 pieces of 100 KiB, one every 500 ms, and
    // must survive although it takes 12 s in all.
    const Case cases[] = {
        {"stops after 999,000 of 1,000,000 bytes", 1'000'000, 999'000, 0ms, 0, true},
        {"stops after 60,000 of a small message of 100,000", 100'000, 60'000, 0ms, 0, true},
        {"trickles a byte a second of 2 MiB", 2 * 1024 * 1024, 100, 1000ms, 1, true},
        {"comes steadily at 200 KiB/s for 12 s", 24 * 100 * 1024, 0, 500ms, 100 * 1024, false},
    };
    // The cases run side by side, so the test lasts about as long as its slowest case and not as
    // long as all of them together.
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::string> outcomes(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        threads.emplace_back([&, i] {
            const Case& c = cases[i];
            RawTunnel tunnel(port, bench.token, "pace-" + std::to_string(i));
            // A ping padded to the announced size: a whole one is answered.
            std::string message = R"({"type":"ping","pad":")";
            // The opening has 22 bytes and the closing quote and brace take 2. For 1,000,000
            // announced bytes the padding is 999,976, and the message comes out at exactly the
            // announced size.
            message += std::string(c.announced - message.size() - 2, 'p') + "\"}";
            std::size_t at = c.sent_at_once;
            bool closed = !tunnel.Send(RawTunnel::FrameHead(message.size()) + message.substr(0, at));
            const auto began = std::chrono::steady_clock::now();
            // The limit of 30 s is for the trickling case, which would need over two million
            // seconds to finish. If the relay failed to cut it, the loop would still end and the
            // outcome would show the fault.
            while (!closed && c.piece > 0 && at < message.size() &&
                   std::chrono::steady_clock::now() - began < 30s) {
                const std::size_t n = std::min(c.piece, message.size() - at);
                // ClosedWithin serves as the pause between pieces and notices a cut during it. A
                // failed send also means that the relay has closed.
                closed =
                    !tunnel.Send(std::string_view(message).substr(at, n)) || tunnel.ClosedWithin(c.pause);
                at += n;
            }
            // Reached with bytes still missing by the cases that stop, and by a trickle that
            // outlasted the loop. They get 25 s more to be cut.
            if (!closed && at < message.size()) closed = tunnel.ClosedWithin(25s);
            // The pong is the proof that the relay took in the whole message, not just that the
            // tunnel stayed open.
            const bool answered = !closed && tunnel.Hears(R"("pong")", 10s);
            outcomes[i] = closed ? "cut" : answered ? "answered" : "neither";
        });
    }
    // The outcomes are compared after all threads have ended, so the elements are complete and the
    // checks run in the test's own thread.
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(outcomes[i], cases[i].cut ? "cut" : "answered") << cases[i].name;
    // The text says that a tunnel message stopped arriving. Three lines match the three cases that
    // must be cut, so the steady tunnel was not even reported.
    EXPECT_EQ(Count(bench.relay->log(), "✂️ 隧道消息停止到达"), 3u) << bench.relay->log();
    EXPECT_EQ(Health(port), 200);
}

}  // namespace
