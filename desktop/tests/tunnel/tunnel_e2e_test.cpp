// The desktop tunnel against the real relay server process on a loopback port with a
// temporary SQLite file: sign-up over HTTP, catalogue, streams, downloads, lyrics, uploads,
// the phone leaving, restarts, refused and missing tokens, and the automatic local start.
#include "larkhome/common/asio.h"
#include "larkhome/common/json.h"
#include "larkhome/common/log.h"
#include "larkhome/testing/http_client.h"
#include "larkhome/testing/net.h"
#include "larkhome/testing/relay_process.h"
#include "local_server.h"
#include "platform/net.h"
#include "platform/process.h"
#include "scanner.h"
#include "tunnel/upload_receiver.h"
#include "tunnel_test_util.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace larkhome::test {
namespace {

// The relay built with this tree; LARKHOME_TEST_SERVER_BINARY may point at another build.
const std::string kServerBinary = [] {
    // A variable set to an empty string counts as unset and falls back to the built-in path. That
    // path may itself be empty, which SetUp reports as a failure.
    const char* other = std::getenv("LARKHOME_TEST_SERVER_BINARY");
    return std::string(other && *other ? other : LARKHOME_SERVER_BINARY);
}();

using tcp = asio::ip::tcp;
using larkhome::testing::HttpResponse;

// A phone's request, as the relay sees it from a phone app.
HttpResponse call(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::string& token, const std::string& body = "",
                  const std::string& content_type = "application/json",
                  const larkhome::testing::HeaderList& headers = {}) {
    return larkhome::testing::phone_request(port, method, target, token, body, content_type, headers);
}

// The relay on a fixed port with its SQLite file; stop() kills it (a crash), start() brings it back.
class ServerProcess {
public:
    ServerProcess(std::uint16_t port, fs::path db) : port_(port), db_(std::move(db)) {}
    void start() {
        // Each start creates a new process with the same port, database file and signing secret,
        // so accounts, catalogue and tokens from before a stop() remain usable afterwards.
        relay_.emplace(larkhome::testing::RelayOptions{
            kServerBinary,
            db_.parent_path(),
            {{"USE_SQLITE", "1"}, {"SQLITE_PATH", db_.string()}, {"JWT_SECRET", "e2e-test-secret"}},
            port_,
            "server.log"});
        ASSERT_TRUE(relay_->wait_ready()) << relay_->log();
    }
    void stop() {
        // Does nothing when no relay is running, so it can be called before start() or twice.
        if (relay_) relay_->kill();
        relay_.reset();
    }

private:
    std::uint16_t port_;
    fs::path db_;
    std::optional<larkhome::testing::RelayProcess> relay_;
};

std::string register_account(std::uint16_t port, const std::string& name) {
    json::Json body{{"username", name}, {"password", "secret-123"}};
    auto reply = call(port, "POST", "/api/v1/auth/register", "", body.dump());
    // This is EXPECT because gtest's fatal assertions need a function returning void. A failed
    // sign-up normally yields an empty token, which connect_desktop checks for.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().value("token", "");
}

// Gives each test its own folders, port and database. Members are destroyed in reverse order, so
// the tunnel handle goes before the relay process, and the temporary directory that holds their
// files goes last.
class TunnelE2E : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path shared = tmp / "shared";
    std::uint16_t port = 0;
    std::unique_ptr<ServerProcess> server;
    std::shared_ptr<SandboxManager> sandbox;
    std::shared_ptr<tunnel::SharedIndex> index = std::make_shared<tunnel::SharedIndex>();
    std::optional<tunnel::TunnelHandle> handle;
    std::string token;
    platform::Folders folders;

    void SetUp() override {
        if (kServerBinary.empty()) GTEST_FAIL() << "larkhome-server is not part of this build";
        folders = test_folders(tmp.path());
        fs::create_directories(shared);
        sandbox = SandboxManager::init_with_root(tmp / "Larkhome", {shared.string()}, folders).value();
        // Only reserves a number: nothing listens on it until a test starts a relay. It stays the
        // same for the whole test, so url() is still right after a restart.
        port = free_port();
    }
    void TearDown() override {
        // The tunnel is stopped while the relay is still up, and has 10 s to finish. Tests that
        // reset the handle themselves skip this step.
        if (handle) {
            handle->shutdown();
            EXPECT_TRUE(handle->wait_stopped(10s));
        }
    }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    void start_server() {
        server = std::make_unique<ServerProcess>(port, tmp / "relay.db");
        server->start();
    }
    // The order matters: the account needs a running relay, and the tunnel needs the account's
    // token. The assertions here leave only this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void connect_desktop() {
        start_server();
        token = register_account(port, "alice");
        ASSERT_FALSE(token.empty());
        tunnel::TunnelOptions options;
        options.timings = fast_timings();
        options.timings.short_pause = 100ms;
        options.timings.long_pause = 200ms;
        auto started =
            tunnel::TunnelHandle::start_with({url(), token, "dev-e2e", "E2E PC"}, sandbox, index, options);
        ASSERT_TRUE(started) << started.error();
        handle = std::move(started).value();
        wait_online();
    }
    void wait_online() {
        // Connecting happens in the background after start_with returns, so the state is polled
        // for up to 20 s, and the tunnel's last error is printed if it never comes up.
        ASSERT_TRUE(eventually([&] { return handle->get_stats().connected; }, 20s))
            << handle->get_stats().last_error;
    }
    // Scans the sandbox and the shared folder, reports the list and waits for the relay to hold it.
    json::Json sync_catalogue() {
        auto roots = scanner::collect_scan_roots(sandbox->root(), {shared.string()}, folders);
        auto items = scanner::scan_folders(roots, 0, "dev-e2e", 10s, folders);
        // The index shared with the tunnel is replaced before the list is reported, so an id is
        // already in it when a phone can first see it on the relay.
        index->replace(items);
        handle->sync_resources(items);
        json::Json list;
        EXPECT_TRUE(eventually([&] {
            list = call(port, "GET", "/api/v1/resources?page_size=500", token).json();
            // A reply without a total reads as -1, which no item count equals, so error replies
            // just keep the polling going. The list from the last poll is the one returned.
            return list.is_object() && list.value("total", -1) == static_cast<int>(items.size());
        })) << list.dump();
        return list["items"];
    }
    // Returns the first match, or an empty string when the name is absent. Check for empty before
    // building a URL, since the path would otherwise have no id in it.
    static std::string id_of(const json::Json& items, const std::string& name) {
        for (const auto& item : items)
            if (item.value("name", "") == name) return item.value("id", "");
        return "";
    }
};

TEST_F(TunnelE2E, CatalogueStreamsDownloadsAndLyricsAreByteExact) {
    const std::string song = pattern(300'000);
    write_file(shared / "song.mp3", song);
    write_file(shared / "song.lrc", "[00:01.00]第一句\n[00:02.50]second line\n");
    ASSERT_NO_FATAL_FAILURE(connect_desktop());
    // A skip raised inside a helper leaves only that helper, so the test body has to return by
    // itself.
    if (IsSkipped()) return;
    auto items = sync_catalogue();
    const std::string id = id_of(items, "song.mp3");
    ASSERT_FALSE(id.empty()) << items.dump();
    // Searching backwards from position 0 can match only the first character, so this checks that
    // the id starts with 'u'.
    EXPECT_EQ(id.rfind('u', 0), 0u);

    // A null range sends no Range header; from and length give the slice of the song that the body
    // must equal.
    struct Case {
        const char* range;
        int status;
        std::size_t from, length;
    };
    // Range ends are inclusive, so 100-5000 is 5000 - 100 + 1 = 4901 bytes, and -300 means the
    // last 300, starting at 299,700. An end before the start, as in 500-100, is expected to be
    // served as if it were open: 300,000 - 500 = 299,500 bytes. The range 65535-65537 straddles
    // the 64 KiB mark at 65,536, where an off-by-one in chunking would show.
    const Case cases[] = {
        {nullptr, 200, 0, 300'000},
        {"bytes=100-", 206, 100, 299'900},
        {"bytes=100-5000", 206, 100, 4901},
        {"bytes=-300", 206, 299'700, 300},
        {"bytes=500-100", 206, 500, 299'500},
        {"bytes=0-0", 206, 0, 1},
        {"bytes=65535-65537", 206, 65'535, 3},
        {"bytes=299999-", 206, 299'999, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.range) headers.emplace_back("Range", c.range);
        auto reply = call(port, "GET", "/api/v1/resources/" + id + "/stream", token, "", "", headers);
        EXPECT_EQ(reply.status, c.status) << (c.range ? c.range : "none");
        EXPECT_EQ(reply.body.size(), c.length) << (c.range ? c.range : "none");
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to 300,000 bytes of
        // body.
        EXPECT_TRUE(reply.body == song.substr(c.from, c.length)) << (c.range ? c.range : "none");
    }

    auto download = call(port, "GET", "/api/v1/resources/" + id + "/download", token);
    EXPECT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == song);

    auto lyric = call(port, "GET", "/api/v1/resources/" + id + "/lyric", token);
    EXPECT_EQ(lyric.status, 200);
    EXPECT_NE(lyric.json().value("lyric", "").find("第一句"), std::string::npos) << lyric.body;

    // An empty list clears the desktop's catalogue on the relay.
    handle->sync_resources({});
    // The relay learns of the empty list some time after the call, hence the polling. The default
    // of -1 keeps a failed reply from passing as an empty catalogue.
    EXPECT_TRUE(eventually(
        [&] { return call(port, "GET", "/api/v1/resources", token).json().value("total", -1) == 0; }));
}

TEST_F(TunnelE2E, UploadsLandInTheCategoryFolderUnderAFreeName) {
    ASSERT_NO_FATAL_FAILURE(connect_desktop());
    if (IsSkipped()) return;
    const std::string content = pattern(700'000);  // several relay chunks
    // Builds the multipart body by hand. Each delimiter is the boundary with two more dashes in
    // front, the last one also ends in two, and the blank line separates the part's headers from
    // the file's bytes.
    auto upload = [&](const std::string& filename) {
        const std::string boundary = "----larkhome-e2e-boundary";
        std::string body =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
        return call(port, "POST", "/api/v1/resources/upload", token, body,
                    "multipart/form-data; boundary=" + boundary);
    };
    auto first = upload("phone song.mp3");
    ASSERT_EQ(first.status, 200) << first.body;
    // The part is declared as application/octet-stream, so the audio category cannot come from its
    // content type.
    EXPECT_EQ(first.json().value("category", ""), "audio");
    EXPECT_EQ(first.json().value("filename", ""), "phone song.mp3");
    const fs::path saved = sandbox->audios() / "phone song.mp3";
    EXPECT_TRUE(read_file(saved) == content);
    // The counter is polled before the path is taken, since the phone's reply alone does not show
    // that the handle has recorded the upload.
    ASSERT_TRUE(eventually([&] { return handle->upload_count() == 1; }));
    EXPECT_EQ(handle->take_last_upload_path(), saved.string());

    // The same name is sent again while the first file is still there, so the second has to be
    // stored under another name without overwriting it.
    auto second = upload("phone song.mp3");
    ASSERT_EQ(second.status, 200) << second.body;
    // The reply names the file as it was stored, beside the one of that name.
    EXPECT_EQ(second.json().value("filename", ""), "phone song_1.mp3");
    EXPECT_TRUE(read_file(sandbox->audios() / "phone song_1.mp3") == content);
    ASSERT_TRUE(eventually([&] { return handle->upload_count() == 2; }));
    EXPECT_EQ(handle->take_last_upload_path(), (sandbox->audios() / "phone song_1.mp3").string());
}

// Names a phone sends are stored as they can be: control characters replaced, a name too
// long for the file system shortened with its extension kept; the reply says which.
TEST_F(TunnelE2E, UploadNamesWithControlCharactersOrTooLongAreStoredFit) {
    ASSERT_NO_FATAL_FAILURE(connect_desktop());
    if (IsSkipped()) return;
    // 300 bytes before the extension is beyond the 255-byte name limit common to file systems.
    const std::string long_stem(300, 'x');
    struct Case {
        std::string disposition;  // the file's part of Content-Disposition
        std::string stored;
    };
    // The filename* form carries percent-encoded UTF-8, so %0A and %00 arrive as real control
    // characters. %C2%85 is two bytes but one character and becomes a single underscore. The long
    // name is cut to kUploadNameBytes - 4 letters plus the 4 bytes of ".jpg", which is exactly the
    // limit. The last case sends it again and relies on the one before: its "_1" comes on top, 2
    // bytes past that limit.
    const Case cases[] = {
        {"filename*=UTF-8''line%0Abreak%00nul.jpg", "line_break_nul.jpg"},
        {"filename=\"tab\there.jpg\"", "tab_here.jpg"},
        // C1 controls (NEL, CSI), which a terminal acts on.
        {"filename*=UTF-8''nel%C2%85csi%C2%9Bend.jpg", "nel_csi_end.jpg"},
        {"filename=\"" + long_stem + ".jpg\"", std::string(tunnel::kUploadNameBytes - 4, 'x') + ".jpg"},
        {"filename=\"" + long_stem + ".jpg\"", std::string(tunnel::kUploadNameBytes - 4, 'x') + "_1.jpg"},
    };
    for (const auto& c : cases) {
        const std::string boundary = "----larkhome-e2e-boundary";
        std::string body = "--" + boundary;
        body += "\r\nContent-Disposition: form-data; name=\"file\"; ";
        body += c.disposition;
        body += "\r\nContent-Type: image/jpeg\r\n\r\nJPEG\r\n--";
        body += boundary;
        body += "--\r\n";
        auto reply = call(port, "POST", "/api/v1/resources/upload", token, body,
                          "multipart/form-data; boundary=" + boundary);
        // Fatal, because a later case can depend on the file an earlier one stored.
        ASSERT_EQ(reply.status, 200) << c.stored << ": " << reply.body;
        EXPECT_EQ(reply.json().value("filename", ""), c.stored);
        // Reading the file back under the expected name shows that the name in the reply is also
        // the one on disk.
        EXPECT_EQ(read_file(sandbox->images() / c.stored), "JPEG") << c.stored;
    }
}

TEST_F(TunnelE2E, PhoneLeavingAbortsTheDesktopRead) {
    // Capturing starts before the tunnel does, so the abort message cannot be missed.
    LogCapture log;
    // 64 MiB is far more than the phone reads before leaving, so the desktop should still be in
    // the middle of the file when the connection goes.
    write_file(shared / "movie.mp4", pattern(64 * 1024 * 1024));
    ASSERT_NO_FATAL_FAILURE(connect_desktop());
    if (IsSkipped()) return;
    auto items = sync_catalogue();
    const std::string id = id_of(items, "movie.mp4");
    ASSERT_FALSE(id.empty());
    {
        // A raw socket is used because the phone has to leave in the middle of the reply. The
        // inner block ends the socket's life, and its destructor closes the connection.
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        const std::string request = "GET /api/v1/resources/" + id +
                                    "/stream HTTP/1.1\r\nHost: x\r\n"
                                    "Authorization: Bearer " +
                                    token + "\r\n\r\n";
        asio::write(socket, asio::buffer(request));
        std::vector<char> buffer(64 * 1024);
        // Counts headers and body together until at least 524,288 bytes have come, so the stream
        // is well under way. A read that fails or meets the end of the stream throws, so the loop
        // cannot spin.
        std::size_t got = 0;
        while (got < 512 * 1024) got += socket.read_some(asio::buffer(buffer));
    }  // the phone goes away
    EXPECT_TRUE(eventually([&] { return log.contains("⏹️ 中止流读取"); }));
    // One abandoned stream must not take down the tunnel that the other requests share.
    EXPECT_TRUE(handle->get_stats().connected);
}

// A phone reading `target` through a raw socket with a small receive buffer (so the relay
// cannot park much of the file in the phone's kernel), which stops reading whenever `pause`
// says so. The body, whole or as far as the relay sent it.
std::string read_with_pauses(std::uint16_t port, const std::string& token, const std::string& target,
                             const std::function<void(std::size_t)>& pause) {
    const int fd = larkhome::testing::connect_loopback(port, 60s, {}, 4096);
    // A failed connection gives an empty string, the same result as a reply whose headers never
    // completed.
    if (fd < 0) return {};
    const std::string head =
        "GET " + target + " HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string in;
    // body_at stays npos until the blank line after the headers has arrived, which may take
    // several reads; length is the body size the relay announced.
    std::size_t body_at = std::string::npos, length = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        if (body_at == std::string::npos) {
            body_at = in.find("\r\n\r\n");
            if (body_at != std::string::npos) {
                // Skips the four bytes of the blank line, so body_at points at the first body
                // byte.
                body_at += 4;
                const auto at = in.find("Content-Length: ");
                // "Content-Length: " is 16 characters long and the number parse stops at the
                // carriage return: "Content-Length: 25165824" gives 24 MiB. Without that header
                // length stays 0 and the loop ends as soon as the headers are complete.
                if (at != std::string::npos) length = std::stoull(in.substr(at + 16));
            }
        }
        if (body_at != std::string::npos) {
            // Completeness is tested before the callback, so pause is not called for a finished
            // body. While pause runs nothing is received, and that is what holds the sender back.
            if (in.size() - body_at >= length) break;
            pause(in.size() - body_at);
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Zero means the relay closed the connection and a negative value means the read failed.
        // The part received so far is still returned, so callers must compare its size.
        if (n <= 0) break;
        in.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return body_at == std::string::npos ? std::string() : in.substr(body_at);
}

// A phone that stops reading three times during one download, each time for longer than the
// relay once waited for a full reply queue before it cut the stream: the desktop is held back
// instead, a second phone of the same desktop downloads whole meanwhile, and the paused phone
// gets every byte.
TEST_F(TunnelE2E, PausedPhoneGetsEveryByteWhileAnotherPhoneDownloads) {
    const std::string film = pattern(24 * 1024 * 1024);  // past what the relay once held for a phone
    std::string song = pattern(3 * 1024 * 1024 + 7);
    // Both files come from the same generator. Reversing this one gives it a different byte order,
    // so data that strays from one stream into the other can be noticed.
    std::reverse(song.begin(), song.end());
    write_file(shared / "film.mkv", film);
    write_file(shared / "song.flac", song);
    ASSERT_NO_FATAL_FAILURE(connect_desktop());
    if (IsSkipped()) return;
    auto items = sync_catalogue();
    const std::string film_id = id_of(items, "film.mkv");
    const std::string song_id = id_of(items, "song.flac");
    // Fails if either id is missing, not only when both are.
    ASSERT_FALSE(film_id.empty() || song_id.empty()) << items.dump();

    constexpr auto kPause = 5s;  // the relay's old limit was 3 s
    // Body offsets of 1, 9 and 17 MiB within the 24 MiB film, so each pause falls while much of
    // the file is still to come.
    std::vector<std::size_t> pause_at = {1u << 20, 9u << 20, 17u << 20};
    int others = 0;
    const std::string body =
        read_with_pauses(port, token, "/api/v1/resources/" + film_id + "/download", [&](std::size_t got) {
            // The callback runs after each read, so a threshold is removed once reached and causes
            // one pause. Reads between thresholds return at once.
            if (pause_at.empty() || got < pause_at.front()) return;
            pause_at.erase(pause_at.begin());
            const auto paused = std::chrono::steady_clock::now();
            // The whole song is fetched from within the callback, so the film's socket is not
            // being read during that time.
            auto other = call(port, "GET", "/api/v1/resources/" + song_id + "/stream", token);
            EXPECT_EQ(other.status, 200);
            EXPECT_TRUE(other.body == song) << other.body.size() << " of " << song.size();
            ++others;
            // Used as a timer: it returns once 5 s have passed since the pause began, and the
            // song's download counts towards them.
            EXPECT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - paused >= kPause; }, 60s));
        });
    // Shows that all three pauses really took place; otherwise an intact film would prove little.
    EXPECT_EQ(others, 3);
    EXPECT_EQ(body.size(), film.size());
    EXPECT_TRUE(body == film) << "the stream was cut or damaged";
    EXPECT_TRUE(handle->get_stats().connected);
}

// A catalogued file the desktop can no longer serve reaches the phone as an error with the
// desktop's reason, never as the file's head with no bytes behind it.
TEST_F(TunnelE2E, FileGoneOrEmptiedOnTheDesktopIsAnErrorNotAnEmptyReply) {
    write_file(shared / "gone.mp3", "0123456789");
    write_file(shared / "emptied.mp3", "0123456789");
    write_file(shared / "kept.mp3", "0123456789");
    ASSERT_NO_FATAL_FAILURE(connect_desktop());
    if (IsSkipped()) return;
    // The catalogue is reported while the three files are whole, so the relay still lists them
    // with ids after the changes that follow.
    auto items = sync_catalogue();
    fs::remove(shared / "gone.mp3");
    write_file(shared / "emptied.mp3", "");
    // A null error_start marks the case that must succeed; the others must fail with an error text
    // beginning that way.
    struct Case {
        const char* name;
        const char* route;
        const char* range;
        int status;
        const char* error_start;
    };
    // A Range header must not turn the failure into a 206, so both broken files are also asked for
    // with one. The untouched file is the control: bytes 2 to 5 of "0123456789" are "2345".
    const Case cases[] = {
        {"gone.mp3", "stream", nullptr, 404, "无法解析目标文件路径 ["},
        {"gone.mp3", "download", nullptr, 404, "无法解析目标文件路径 ["},
        {"gone.mp3", "stream", "bytes=2-5", 404, "无法解析目标文件路径 ["},
        {"emptied.mp3", "stream", nullptr, 404, "PC 端文件已变更"},
        {"emptied.mp3", "stream", "bytes=2-", 404, "PC 端文件已变更"},
        {"kept.mp3", "stream", "bytes=2-5", 206, nullptr},
    };
    for (const auto& c : cases) {
        larkhome::testing::HeaderList headers;
        if (c.range) headers.emplace_back("Range", c.range);
        auto reply = call(port, "GET", "/api/v1/resources/" + id_of(items, c.name) + "/" + c.route, token, "",
                          "", headers);
        const std::string what = std::string(c.name) + " " + c.route + " " + (c.range ? c.range : "");
        EXPECT_EQ(reply.status, c.status) << what << ": " << reply.body;
        if (c.error_start) {
            // Only the beginning is compared, so whatever follows it in the message, after the
            // opening bracket for instance, does not matter.
            EXPECT_EQ(reply.json().value("error", "").rfind(c.error_start, 0), 0u)
                << what << ": " << reply.body;
        } else {
            EXPECT_EQ(reply.body, "2345") << what;
        }
    }
    EXPECT_TRUE(handle->get_stats().connected);
}

TEST_F(TunnelE2E, ReconnectsAfterTheRelayRestarts) {
    write_file(shared / "a.mp3", "abc");
    ASSERT_NO_FATAL_FAILURE(connect_desktop());
    if (IsSkipped()) return;
    sync_catalogue();
    server->stop();
    // The desktop must notice the loss before the relay returns. Otherwise the later wait for
    // connected could be satisfied by the state of the old connection.
    ASSERT_TRUE(eventually([&] { return !handle->get_stats().connected; }));
    // Nothing listens on the port at this moment, so an attempt counted here shows that the
    // desktop retries by itself.
    EXPECT_TRUE(eventually([&] { return handle->get_stats().reconnect_attempts >= 1; }));
    server->start();
    ASSERT_TRUE(eventually([&] { return handle->get_stats().connected; }, 20s))
        << handle->get_stats().last_error;
    // The catalogue survived, and the desktop is reachable again.
    auto list = call(port, "GET", "/api/v1/resources", token).json();
    EXPECT_EQ(list.value("total", -1), 1);
    const std::string id = id_of(list["items"], "a.mp3");
    // The request carries the token issued before the crash, which still works because the
    // database and signing secret are the same. The three bytes come from the desktop, so this
    // also proves the new tunnel carries streams.
    EXPECT_EQ(call(port, "GET", "/api/v1/resources/" + id + "/stream", token).body, "abc");
}

TEST_F(TunnelE2E, RefusedTokenParksAuthExpiredAndEmptyTokenOffline) {
    ASSERT_NO_FATAL_FAILURE(connect_desktop());
    if (IsSkipped()) return;
    // The same handle goes through three sets of credentials: a refused token, an empty one, then
    // the good one again. Each state is waited for before the next change, so no step can pass on
    // the result of an earlier one.
    handle->update_credentials({url(), "not-a-valid-token", "dev-e2e", "E2E PC"});
    ASSERT_TRUE(eventually([&] { return handle->get_stats().status == "auth_expired"; }));
    EXPECT_NE(handle->get_stats().last_error.find("401"), std::string::npos);
    handle->update_credentials({url(), "", "dev-e2e", "E2E PC"});
    // Waits for the message instead of the status, because this text is what tells a missing login
    // apart from other reasons for being offline.
    ASSERT_TRUE(eventually([&] { return handle->get_stats().message == "等待登录账号"; }));
    EXPECT_EQ(handle->get_stats().status, "offline");
    handle->update_credentials({url(), token, "dev-e2e", "E2E PC"});
    // Coming back online shows that neither parked state is final: new credentials are enough,
    // without a new handle.
    EXPECT_TRUE(eventually([&] { return handle->get_stats().connected; }));
}

TEST_F(TunnelE2E, LoopbackRelayIsStartedWhenNothingListens) {
    // The launcher finds the program beside the "executable" and passes our environment on.
    platform::Folders launcher = folders;
    fs::create_directories(tmp / "bin");
    // The relay program is linked into the folder of the pretend executable. The path set as
    // executable is not created here; what the launcher needs from it is the folder.
    fs::create_symlink(kServerBinary, tmp / "bin" / "larkhome-server");
    launcher.executable = tmp / "bin" / "larkhome_tovu";
    ::setenv("USE_SQLITE", "1", 1);
    ::setenv("SQLITE_PATH", (tmp / "auto.db").c_str(), 1);
    ::setenv("JWT_SECRET", "e2e-test-secret", 1);
    // The environment is set before the manager exists, so a relay it starts inherits the database
    // path and signing secret.
    auto manager = std::make_shared<LocalServerManager>(launcher);
    // Shuts the manager down however the test ends, including a return from a failed assertion, so
    // the relay process does not outlive it.
    struct StopChild {
        std::shared_ptr<LocalServerManager> manager;
        ~StopChild() { manager->shutdown(); }
    } stop_child{manager};
    // No ServerProcess is started in this test, so the port is still closed and the tunnel has to
    // get a relay through the manager.
    auto started = tunnel::TunnelHandle::start(url(), "not-yet-signed-in", "dev-auto", "Auto PC", sandbox,
                                               index, manager);
    ASSERT_TRUE(started) << started.error();
    handle = std::move(started).value();
    // The relay comes up and refuses the token.
    ASSERT_TRUE(eventually([&] { return handle->get_stats().status == "auth_expired"; }, 20s))
        << handle->get_stats().message << " / " << handle->get_stats().last_error;
    // A child pid shows that this manager launched the relay and did not merely find one already
    // listening.
    EXPECT_TRUE(manager->child_pid().has_value());
    // The account can only be created now, since its relay did not exist before the tunnel started
    // it.
    token = register_account(port, "bob");
    handle->update_credentials({url(), token, "dev-auto", "Auto PC"});
    ASSERT_NO_FATAL_FAILURE(wait_online());
    if (IsSkipped()) return;
    // The tunnel is stopped before stop_child takes the relay away when the test returns.
    // Resetting the handle afterwards keeps TearDown from shutting it down a second time.
    handle->shutdown();
    EXPECT_TRUE(handle->wait_stopped(10s));
    handle.reset();
}

}  // namespace
}  // namespace larkhome::test
