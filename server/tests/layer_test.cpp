// The web layer's extension points, on an in-process server: streamed answers,
// noticing a departed client, streamed request bodies, the WebSocket takeover,
// body limits, keep-alive and the crash guard; and the ledger of the
// connection caps on its own.
#include "http/beast_access.h"
#include "http/blocking.h"
#include "http/connection_caps.h"
#include "http/context.h"
#include "http/server.h"
#include "larkhome/common/json.h"
#include "test_support.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace larkhome;
using namespace larkhome::server;
using larkhome::test::Request;

namespace {

// Each test fills a Router, hands it to Start and then plays the client from its own thread over
// loopback, while two other threads run io_. Handlers therefore run alongside the test body, and
// what they find out comes back in the answer or through a future.
class LayerTest : public ::testing::Test {
protected:
    // The router is moved into the server, so every route has to be added before this call. Port 0
    // lets the system pick a free port, which port() reports once Listen has bound it.
    void Start(http::Router router, const http::ServerOptions& options = {}) {
        server_ = std::make_unique<http::Server>(io_, std::move(router), options);
        server_->Listen("127.0.0.1", 0);
        server_->Start();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // stop() makes run() return even while a handler is still suspended, so the joins do not wait
    // for long timers. Without the joins, destroying a running std::thread would end the process.
    void TearDown() override {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    [[nodiscard]] std::uint16_t port() const { return server_->port(); }

    // Declared first so that it is destroyed last: the server is built on this io_context and the
    // threads run it.
    asio::io_context io_;
    std::unique_ptr<http::Server> server_;
    std::vector<std::thread> threads_;
};

// A bare socket for tests that must send exact bytes or reset the connection. The caller owns the
// descriptor and closes it; a failed connect is recorded as a test failure, but the descriptor is
// returned all the same.
int Connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // After 20 seconds without data recv fails instead of blocking, so a server that never answers
    // fails the test rather than hanging it.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads until the server closes or recv fails, so the exchange must end in a close. On a
// connection kept alive it would sit out the receive timeout before returning what it had.
std::string ReadAll(int fd) {
    std::string raw;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    return raw;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(LayerTest, StreamsWithLengthChunkedAndHead) {
    http::Router router;
    // One handler serves GET and HEAD and writes its ten bytes both times; for HEAD the layer has
    // to drop them and still announce a length of 10.
    auto fixed = [](http::RequestContext& ctx) -> asio::awaitable<void> {
        // The X-Name value carries a line break. Only the CR and LF may vanish: the rest stays in
        // the same value as "aInjected: yes", and no header called Injected appears.
        ctx.SetStreamHead(206, {{"Content-Range", "bytes 0-9/100"}, {"X-Name", "a\r\nInjected: yes"}}, 10);
        co_await ctx.StreamWrite("01234");
        co_await ctx.StreamWrite("56789");
        co_await ctx.StreamFinish();
    };
    router.Add("GET", "/fixed", fixed);
    router.Add("HEAD", "/fixed", fixed);
    router.Add("GET", "/chunked", [](http::RequestContext& ctx) -> asio::awaitable<void> {
        // std::nullopt means the length is not known beforehand, so the answer has to go out
        // chunked.
        ctx.SetStreamHead(200, {{"Content-Type", "audio/mpeg"}}, std::nullopt);
        for (int i = 0; i < 3; ++i) co_await ctx.StreamWrite("part" + std::to_string(i));
        // left open: the layer finishes it
    });
    router.Add("GET", "/changed-mind", [](http::RequestContext& ctx) -> asio::awaitable<void> {
        // Setting the head must not send it yet: the client is expected to see 502, which is
        // possible only while the 200 is still unsent. Once the error is out, a further write
        // reports false.
        ctx.SetStreamHead(200, {}, std::nullopt);
        co_await ctx.ReplyError(502, "send failed");  // e.g. the desktop could not be asked
        EXPECT_FALSE(co_await ctx.StreamWrite("late"));
    });
    router.Add("GET", "/short", [](http::RequestContext& ctx) -> asio::awaitable<void> {
        // With a Content-Length there is no end marker to send, so a client would wait for the 91
        // bytes still owed if the connection stayed open.
        ctx.SetStreamHead(200, {}, 100);
        co_await ctx.StreamWrite("only this");
        co_await ctx.StreamFinish();
    });
    Start(std::move(router));

    auto f = Request(port(), "GET", "/fixed");
    EXPECT_EQ(f.status, 206);
    EXPECT_EQ(f.header("content-length"), "10");
    EXPECT_EQ(f.header("content-range"), "bytes 0-9/100");
    EXPECT_EQ(f.header("x-name"), "aInjected: yes");
    EXPECT_FALSE(f.has("injected"));
    EXPECT_EQ(f.body, "0123456789");

    auto h = Request(port(), "HEAD", "/fixed");
    EXPECT_EQ(h.status, 206);
    EXPECT_EQ(h.header("content-length"), "10");
    EXPECT_EQ(h.body, "");

    auto c = Request(port(), "GET", "/chunked");
    EXPECT_EQ(c.header("transfer-encoding"), "chunked");
    EXPECT_EQ(c.body, "part0part1part2");

    auto m = Request(port(), "GET", "/changed-mind");
    EXPECT_EQ(m.status, 502);
    EXPECT_EQ(m.body, R"({"error":"send failed"})");  // nothing trails the answer

    auto s = Request(port(), "GET", "/short");  // announced 100, sent 9: the connection closes
    EXPECT_EQ(s.header("content-length"), "100");
    EXPECT_EQ(s.body, "only this");
}

TEST_F(LayerTest, NoticesWhenTheClientGoesAway) {
    // Shared with the handler, which may still be running after a failed ASSERT has ended the test
    // body; its copy keeps the promise alive.
    auto gone = std::make_shared<std::promise<bool>>();
    http::Router router;
    router.Add("GET", "/wait", [gone](http::RequestContext& ctx) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(20));
        ctx.SetStreamHead(200, {}, std::nullopt);
        co_await ctx.StreamWrite("first");
        // Cancelling the timer is what wakes the coroutine from its wait. The timer lives in the
        // coroutine's frame, so the reference holds while it is suspended there.
        ctx.WatchClientGone([&timer] { timer.cancel(); });
        boost::system::error_code ec;
        // redirect_error puts the cancellation into ec; otherwise co_await would throw and the
        // promise would never be set.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Both halves count: the layer must report the client as gone, and the wait must have been
        // cancelled rather than have run out.
        gone->set_value(ctx.ClientGone() && ec == asio::error::operation_aborted);
        EXPECT_FALSE(co_await ctx.StreamWrite("late"));
    });
    Start(std::move(router));
    int fd = Connect(port());
    const std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    char buf[512];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the head and the first chunk
    // Gone for good (a reset): a client that only half-closes still gets its answer.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    auto result = gone->get_future();
    // 15 seconds is less than the handler's 20-second timer, so a timer that merely expires comes
    // too late to pass.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST_F(LayerTest, StreamingBodyIsReadPieceByPieceWithoutLimit) {
    http::Router router;
    router.Add("POST", "/upload",
               [](http::RequestContext& ctx) -> asio::awaitable<void> {
                   std::vector<char> buf(64 * 1024);
                   std::uint64_t total = 0, sum = 0;
                   std::size_t largest = 0;
                   // A read of 0 bytes means the end of the body. Pieces may have any size up to
                   // the buffer's 64 KiB, so the totals are gathered over all of them.
                   while (std::size_t n = co_await ctx.ReadBodySome(buf)) {
                       total += n;
                       largest = std::max(largest, n);
                       for (std::size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(buf[i]);
                   }
                   json::Json j = json::Json::object();
                   j["size"] = total;
                   j["sum"] = sum;
                   j["largest"] = largest;
                   j["announced"] = ctx.RequestContentLength().value_or(0);
                   j["whole_body_held"] = !ctx.body().empty();
                   co_await ctx.ReplyJson(200, j);
               },
               {}, {.streaming_body = true});
    router.Add("POST", "/small", [](http::RequestContext& ctx) -> asio::awaitable<void> {
        co_await ctx.Reply(200, "text/plain", ctx.body());
    });
    http::ServerOptions options;
    // The limit is 1 MiB and the body below is just over 3 MiB: /upload must take it whole, while
    // /small must refuse it.
    options.body_limit = 1024 * 1024;
    Start(std::move(router), options);

    // 3 MiB is exactly 48 buffers of 64 KiB; the 17 extra bytes make sure the body does not end on
    // a buffer boundary.
    std::string body(3 * 1024 * 1024 + 17, '\0');
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Byte values run from 0 to 250 and repeat every 251 bytes. Some exceed 127 (i = 19 gives
        // 133), so both sides add them up as unsigned char; a signed char would count that one as
        // -123.
        body[i] = static_cast<char>(i * 7 % 251);
        sum += static_cast<unsigned char>(body[i]);
    }
    for (bool expect_continue : {false, true}) {
        test::HeaderList headers;
        if (expect_continue) headers.emplace_back("Expect", "100-continue");
        auto r = Request(port(), "POST", "/upload", body, headers);
        ASSERT_EQ(r.status, 200) << r.body;
        auto j = json::Json::parse(r.body);
        EXPECT_EQ(j["size"], body.size());
        EXPECT_EQ(j["sum"], sum);
        EXPECT_LE(j["largest"].get<std::size_t>(), 64u * 1024);
        EXPECT_EQ(j["announced"], body.size());
        EXPECT_EQ(j["whole_body_held"], false);
    }
    // Chunked upload.
    std::string chunked;
    // Chunks of 100000 bytes are larger than the handler's buffer, so a full chunk needs more than
    // one read. The 3145745 bytes make 31 full chunks, each headed 186a0 in hex, and a last one of
    // 45745.
    for (std::size_t pos = 0; pos < body.size(); pos += 100000) {
        const std::string piece = body.substr(pos, 100000);
        char size[32];
        (void)std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    // The chunk of size zero and the empty line end the body; without them the server would go on
    // waiting for another chunk.
    chunked += "0\r\n\r\n";
    auto r = Request(port(), "POST", "/upload", chunked, {{"Transfer-Encoding", "chunked"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::Json::parse(r.body)["size"], body.size());

    // Ordinary routes: limited, with a clear 413.
    EXPECT_EQ(Request(port(), "POST", "/small", "hello").body, "hello");
    auto big = Request(port(), "POST", "/small", body);
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, R"({"error":"请求体过大"})");
    // No total is announced here, so the limit can only be noticed while the chunks are being
    // read.
    auto big_chunked = Request(port(), "POST", "/small", chunked, {{"Transfer-Encoding", "chunked"}});
    EXPECT_EQ(big_chunked.status, 413);
}

TEST_F(LayerTest, WebSocketTakeover) {
    http::Router router;
    router.Add("GET", "/ws", [](http::RequestContext& ctx) -> asio::awaitable<void> {
        namespace websocket = boost::beast::websocket;
        auto conn = ctx.shared_connection();
        const std::string name = ctx.query("name");
        ctx.TakeOver();
        // Only the TCP stream moves out. conn still holds the parsed upgrade request, which
        // async_accept needs because those bytes have already been read from the socket.
        websocket::stream<boost::beast::tcp_stream> ws(std::move(conn->stream));
        co_await ws.async_accept(conn->request, asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);
        const std::string reply = name + ":" + boost::beast::buffers_to_string(buffer.data());
        ws.text(true);
        co_await ws.async_write(asio::buffer(reply), asio::use_awaitable);
        co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    });
    router.Add("GET", "/after", [](http::RequestContext& ctx) -> asio::awaitable<void> {
        co_await ctx.Reply(200, "text/plain", "still serving");
    });
    Start(std::move(router));

    // The client uses blocking calls only, so this io_context never has to be run.
    asio::io_context client_io;
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(client_io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port()});
    ws.handshake("127.0.0.1", "/ws?name=pc");
    ws.write(asio::buffer(std::string("hello")));
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "pc:hello");
    EXPECT_EQ(Request(port(), "GET", "/after").body, "still serving");
}

TEST_F(LayerTest, CrashGuardKeepAliveAndUnreadBodies) {
    // Static, so the pool outlives the server and its handlers, and the lambda can name it without
    // a capture.
    static http::BlockingPool pool(1);
    http::Router router;
    router.Add("GET", "/boom", [](http::RequestContext&) -> asio::awaitable<void> {
        throw std::runtime_error("no random request id");
        // Never reached, but it makes the lambda a coroutine, so the exception is raised when the
        // handler is awaited and not by the plain call.
        co_return;
    });
    router.Add("GET", "/blocking-boom", [](http::RequestContext&) -> asio::awaitable<void> {
        // The exception starts on a pool thread and must travel back through co_await to end in
        // the same 500 as /boom.
        co_await http::RunBlocking(pool, []() -> int { throw std::runtime_error("sql failed"); });
    });
    router.Add("POST", "/echo", [](http::RequestContext& ctx) -> asio::awaitable<void> {
        co_await ctx.Reply(200, "text/plain", "got:" + ctx.body());
    });
    router.Add("GET", "/silent", [](http::RequestContext&) -> asio::awaitable<void> { co_return; });
    Start(std::move(router));

    for (const char* path : {"/boom", "/blocking-boom", "/silent"}) {
        auto r = Request(port(), "GET", path);
        EXPECT_EQ(r.status, 500) << path;
        // The fixed text also shows that neither exception's message reaches the client.
        EXPECT_EQ(r.body, R"({"error":"服务器内部错误"})") << path;
    }

    // Two requests on one connection: the body of the first is not taken as a request.
    {
        int fd = Connect(port());
        // Both requests leave in one send, and only Content-Length: 5 tells where the second
        // begins. Its Connection: close is what lets ReadAll finish.
        const std::string two =
            "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
            "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbye";
        ::send(fd, two.data(), two.size(), 0);
        const std::string raw = ReadAll(fd);
        ::close(fd);
        EXPECT_EQ(Count(raw, "HTTP/1.1 200"), 2) << raw;
        EXPECT_NE(raw.find("got:hello"), std::string::npos);
        EXPECT_NE(raw.find("got:bye"), std::string::npos);
    }
    // A 404 leaves the body unread, so the connection closes: a request hidden in
    // the body is never served.
    {
        int fd = Connect(port());
        const std::string smuggled = "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n";
        const std::string req =
            "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
            "\r\n\r\n" + smuggled;
        ::send(fd, req.data(), req.size(), 0);
        const std::string raw = ReadAll(fd);
        ::close(fd);
        // Counts status lines of any code: a body taken for a request would add a second one, the
        // 500 of /boom.
        EXPECT_EQ(Count(raw, "HTTP/1.1 "), 1) << raw;
        EXPECT_NE(raw.find("404 page not found"), std::string::npos);
    }
}

// The caps' ledger without sockets: a connection moves from its address to its
// account and back out, a refusal leaves every count as it was, and a trusted
// proxy's connection counts under the client each request names.
TEST(ConnectionCaps, EachConnectionCountsUnderOneKeyAtATime) {
    // Never run: the sockets stay unopened, and the connections serve only as identities in the
    // ledger.
    asio::io_context io;
    auto connection = [&io] { return std::make_shared<http::Connection>(asio::ip::tcp::socket(io)); };
    const auto phone = asio::ip::make_address("192.0.2.1");
    const auto proxy = asio::ip::make_address("10.0.0.1");
    http::ConnectionCaps caps({.per_address = 2, .per_account = 1}, http::TrustedProxies::Parse("10.0.0.1"));
    ASSERT_TRUE(caps.ViaProxy(proxy));
    ASSERT_FALSE(caps.ViaProxy(phone));

    auto a = connection(), b = connection(), c = connection();
    EXPECT_TRUE(caps.Admit(a, phone, "192.0.2.1", false));
    EXPECT_TRUE(caps.Admit(b, phone, "192.0.2.1", false));
    EXPECT_FALSE(caps.Admit(c, phone, "192.0.2.1", false));
    EXPECT_EQ(caps.Snapshot().size(), 2u) << "a refused connection is not filed";

    // a passes the guard: its address has room again, its account is full.
    EXPECT_TRUE(caps.CountAccount(a.get(), 7));
    EXPECT_TRUE(caps.CountAccount(a.get(), 7)) << "counting again under the same account is free";
    EXPECT_TRUE(caps.Admit(c, phone, "192.0.2.1", false));
    EXPECT_FALSE(caps.CountAccount(b.get(), 7));
    // The address now holds b and c, two of two. Had the refused move taken b off its address
    // first, d would have fitted in.
    auto d = connection();
    EXPECT_FALSE(caps.Admit(d, phone, "192.0.2.1", false)) << "a refused move keeps b under its address";

    caps.Release(a.get());
    caps.Release(a.get());  // twice: harmless
    EXPECT_TRUE(caps.CountAccount(b.get(), 7)) << "a's place in the account was given up";

    // Behind the proxy: never capped at the door, then counted under the client.
    auto p = connection(), q = connection();
    EXPECT_TRUE(caps.Admit(p, proxy, "10.0.0.1", true));
    EXPECT_TRUE(caps.Admit(q, proxy, "10.0.0.1", true));
    auto first = caps.CountForwardedClient(p.get(), "192.0.2.1, 10.0.0.1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->address, "192.0.2.1");
    EXPECT_TRUE(first->admitted);
    auto second = caps.CountForwardedClient(q.get(), "192.0.2.1");
    ASSERT_TRUE(second);
    // A refusal still carries a result with admitted false, whereas a connection that was never
    // filed yields no result at all.
    EXPECT_FALSE(second->admitted) << "c and p hold the client's share";
    EXPECT_FALSE(caps.CountForwardedClient(d.get(), "192.0.2.1")) << "d was never filed";

    for (const auto& held : {b, c, p, q}) caps.Release(held.get());
    EXPECT_TRUE(caps.Snapshot().empty());
    // Filling the address up to its cap again would expose a count left behind, which an empty
    // snapshot alone might not show.
    auto e = connection(), f = connection();
    EXPECT_TRUE(caps.Admit(e, phone, "192.0.2.1", false));
    EXPECT_TRUE(caps.Admit(f, phone, "192.0.2.1", false)) << "every place was given back";
}
