// The layer under a tunnel's WebSocket that reads ahead of a chunk's body: over real loopback
// sockets, every message comes out whole and in order however the bytes arrive, a tunnel of
// small messages holds no read-ahead buffer, the TCP stream's deadline still ends a read that
// waits, and the closing handshake and a peer that vanishes mid-frame end reads as before.
#include "tunnel/read_ahead_stream.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace larkhome;
using larkhome::server::tunnel::ReadAheadStream;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A message of `size` bytes that tells its position and its bytes apart from any other's.
std::string Message(std::size_t index, std::size_t size) {
    std::string text(size, ' ');
    std::mt19937 random(static_cast<unsigned>(index * 7919 + size));
    for (auto& c : text) c = static_cast<char>('a' + random() % 26);
    return text;
}

// One frame as a client sends it: text, final, masked with a fixed key.
std::string ClientFrame(const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x81);
    const std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(key, 4);
    for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

// The relay's side: accepts one WebSocket over the read-ahead layer and reads text messages.
class Server {
public:
    Server() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}

    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Accepts and completes the handshake (the client handshakes on its own thread meanwhile).
    void Accept() {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        ws_ = std::make_unique<websocket::stream<ReadAheadStream>>(beast::tcp_stream(std::move(socket)));
        ws_->read_message_max(1024 * 1024);
        error_code ec;
        ws_->async_accept([&](error_code result) { ec = result; });
        io_.restart();
        io_.run();
        ASSERT_FALSE(ec) << ec.message();
    }

    // Reads `count` messages as the tunnel's read loop does: a small first read, then the rest
    // of the message in reads of whatever remains; stops at the first error.
    std::vector<std::string> Read(std::size_t count, error_code& ec) {
        std::vector<std::string> got;
        auto reader = [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < count; ++i) {
                beast::flat_buffer buffer;
                const std::size_t first = co_await ws_->async_read_some(
                    buffer.prepare(2048), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                buffer.commit(first);
                while (!ws_->is_message_done()) {
                    co_await ws_->async_read_some(buffer, 0, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return;
                }
                got.push_back(beast::buffers_to_string(buffer.data()));
            }
        };
        asio::co_spawn(io_, reader(), asio::detached);
        io_.restart();
        io_.run();
        return got;
    }

    websocket::stream<ReadAheadStream>& ws() { return *ws_; }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::unique_ptr<websocket::stream<ReadAheadStream>> ws_;
};

// The desktop's side, on its own thread: a plain Beast client for the handshake, whose socket
// then also takes raw frames.
class Client {
public:
    explicit Client(std::uint16_t port) : ws_(io_) {
        ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws_.next_layer().set_option(tcp::no_delay(true));
        // As the desktop writes: a message in one frame.
        ws_.auto_fragment(false);
        ws_.write_buffer_bytes(256 * 1024);
    }
    void Handshake() { ws_.handshake("127.0.0.1", "/tunnel"); }
    websocket::stream<tcp::socket>& ws() { return ws_; }
    void SendRaw(std::string_view bytes) { asio::write(ws_.next_layer(), asio::buffer(bytes)); }

private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
};

struct Connected {
    Server server;
    std::unique_ptr<Client> client;
    Connected() {
        client = std::make_unique<Client>(server.port());
        auto handshake = std::async(std::launch::async, [this] { client->Handshake(); });
        server.Accept();
        handshake.get();
    }
};

}  // namespace

// Sizes around the read-ahead's thresholds and a stream chunk's usual frame, and how the client
// hands the bytes to its socket: every message whole, in order, whatever came with it.
TEST(ReadAheadStream, EveryMessageWholeAndInOrderHoweverTheBytesArrive) {
    const std::vector<std::size_t> sizes = {87'400, 3,      87'400, 16'383, 16'384, 1,       125, 126,
                                            65'535, 65'536, 4'096,  87'400, 200,    300'000, 5,   87'400};
    struct Case {
        const char* name;
        std::size_t piece;  // bytes per socket write; 0: all frames in one write
    };
    for (const Case& c :
         {Case{"all at once", 0}, Case{"pieces of 1,000", 1000}, Case{"pieces of 4,099", 4099},
          Case{"pieces of 7", 7}, Case{"pieces of 65,536", 65536}}) {
        SCOPED_TRACE(c.name);
        Connected link;
        std::string wire;
        std::vector<std::string> sent;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            sent.push_back(Message(i, sizes[i]));
            wire += ClientFrame(sent.back());
        }
        auto writer = std::async(std::launch::async, [&] {
            if (c.piece == 0) {
                link.client->SendRaw(wire);
                return;
            }
            for (std::size_t at = 0; at < wire.size(); at += c.piece)
                link.client->SendRaw(std::string_view(wire).substr(at, c.piece));
        });
        error_code ec;
        const auto got = link.server.Read(sizes.size(), ec);
        writer.get();
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "message " << i;
        EXPECT_EQ(link.server.ws().next_layer().buffered(), 0u);
    }
}

TEST(ReadAheadStream, OnlyATunnelThatReadAChunkHoldsTheBuffer) {
    Connected link;
    link.client->ws().text(true);
    for (std::size_t i = 0; i < 50; ++i) link.client->ws().write(asio::buffer(Message(i, 1000 + i)));
    error_code ec;
    auto got = link.server.Read(50, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(got.size(), 50u);
    EXPECT_FALSE(link.server.ws().next_layer().holds_ahead());

    const std::string chunk = Message(50, 87'400);
    link.client->ws().write(asio::buffer(chunk));
    got = link.server.Read(1, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == chunk);
    EXPECT_TRUE(link.server.ws().next_layer().holds_ahead());
}

// A read that waits for the socket keeps the TCP stream's deadline, before and after the
// read-ahead buffer exists; a ping between chunks is answered through the layer.
TEST(ReadAheadStream, ReadsThatWaitKeepTheDeadlineAndPingsAreAnswered) {
    Connected link;
    auto& socket = beast::get_lowest_layer(link.server.ws());
    error_code ec;
    socket.expires_after(std::chrono::milliseconds(100));
    EXPECT_TRUE(link.server.Read(1, ec).empty());
    EXPECT_EQ(ec, beast::error::timeout);

    Connected again;
    auto& ws = again.server.ws();
    again.client->ws().text(true);
    const std::string chunk = Message(0, 87'400);
    again.client->ws().write(asio::buffer(chunk));
    again.client->ws().ping({});
    again.client->ws().write(asio::buffer(chunk));
    auto got = again.server.Read(2, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == chunk && got[1] == chunk);
    bool ponged = false;
    again.client->ws().control_callback([&](websocket::frame_type kind, beast::string_view) {
        ponged |= kind == websocket::frame_type::pong;
    });
    again.client->ws().text(true);
    again.client->ws().write(asio::buffer(std::string("after the ping")));
    beast::flat_buffer buffer;
    auto reply = std::async(std::launch::async, [&] {
        error_code read_ec;
        again.client->ws().read(buffer, read_ec);  // the pong, then the server's close
        return read_ec;
    });
    got = again.server.Read(1, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "after the ping");
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    asio::co_spawn(again.server.io(), ws.async_close(websocket::close_code::normal, asio::use_awaitable),
                   asio::detached);
    again.server.io().restart();
    again.server.io().run();
    EXPECT_EQ(reply.get(), websocket::error::closed);
    EXPECT_TRUE(ponged);
}

// The peer closes normally, or vanishes in the middle of a chunk: the read ends with the error,
// whatever was read ahead.
TEST(ReadAheadStream, ClosingAndVanishingPeersEndTheRead) {
    {
        Connected link;
        link.client->ws().text(true);
        link.client->ws().write(asio::buffer(Message(0, 87'400)));
        auto closer = std::async(std::launch::async, [&] {
            error_code ignored;
            link.client->ws().close(websocket::close_code::normal, ignored);
        });
        error_code ec;
        const auto got = link.server.Read(2, ec);
        closer.get();
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(ec, websocket::error::closed);
    }
    {
        Connected link;
        const std::string frame = ClientFrame(Message(1, 87'400));
        link.client->SendRaw(ClientFrame(Message(0, 87'400)) + frame.substr(0, 20'000));
        link.client->ws().next_layer().close();
        error_code ec;
        const auto got = link.server.Read(2, ec);
        EXPECT_EQ(got.size(), 1u);
        EXPECT_TRUE(ec) << "a message cut short must not come out";
    }
}
