#pragma once
// Test and benchmark harness for the relay: the real larkhome-server process
// on a loopback port, a phone (plain HTTP client) and a scripted desktop (a
// real WebSocket client that speaks the tunnel message format and answers
// stream, lyric and upload requests from files).
//
// Header-only over larkhome_test_support, so the end-to-end test and the bench drivers share it.
#include "larkhome/common/async_queue.h"
#include "larkhome/common/asio.h"
#include "larkhome/common/json.h"
#include "larkhome/common/resource_item_json.h"
#include "larkhome/common/text.h"
#include "larkhome/common/tunnel_message.h"
#include "larkhome/testing/files.h"
#include "larkhome/testing/net.h"
#include "larkhome/testing/relay_process.h"
#include "larkhome/testing/wait.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace larkhome::relay_harness {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Utilities (the shared ones under the names these tests and benchmarks use)

inline std::uint16_t FreePort() { return testing::free_port(); }

// A blocking TCP connection to 127.0.0.1:port from the loopback address
// `from` (the relay counts connections per client address), with send and
// receive time-outs; -1 when it cannot connect. A receive buffer size > 0 is
// set before connecting (a client that reads slowly).
inline int ConnectFrom(std::uint16_t port, const std::string& from, std::chrono::seconds timeout,
                       int receive_buffer = 0) {
    return testing::connect_loopback(port, timeout, from, receive_buffer);
}

inline bool PortAnswers(std::uint16_t port) { return testing::port_answers(port); }

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    return testing::eventually(std::move(pred), limit);
}

inline std::string ReadFile(const std::filesystem::path& p) { return testing::read_file(p); }
inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
    testing::write_file(p, bytes);
}

// A size line of /proc/<pid>/status ("VmRSS", "VmHWM") in KiB; -1 when absent.
inline long ProcStatusKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

// Deterministic pseudo-random bytes.
inline std::string PatternBytes(std::size_t n, std::uint32_t seed = 1) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The relay server process

class RelayProcess {
public:
    // Starts `binary` with a fresh SQLite file in `dir` (or the one a relay
    // left there) and the extra environment, on `port` (0 = a free one); both
    // output streams go to dir/server.log. Throws when it does not listen.
    RelayProcess(const std::string& binary, const std::filesystem::path& dir,
                 const std::map<std::string, std::string>& extra_env = {}, std::uint16_t port = 0)
        : relay_(Options(binary, dir, extra_env, port)) {
        if (!relay_.wait_ready(20s)) {
            const std::string log = relay_.log();
            relay_.kill();
            throw std::runtime_error("relay did not start; log:\n" + log);
        }
    }

    // SIGTERM, then waits up to `limit` for the exit; the exit status, or -1
    // when it ended by a signal or had to be killed.
    int Terminate(std::chrono::milliseconds limit) { return relay_.terminate(limit); }
    bool Alive() { return relay_.alive(); }
    void Stop() { relay_.terminate(2s); }
    [[nodiscard]] std::uint16_t port() const { return relay_.port(); }
    [[nodiscard]] pid_t pid() const { return relay_.pid(); }
    [[nodiscard]] std::string log() const { return relay_.log(); }

private:
    static testing::RelayOptions Options(const std::string& binary, const std::filesystem::path& dir,
                                         const std::map<std::string, std::string>& extra_env,
                                         std::uint16_t port) {
        testing::RelayOptions options{binary, dir, {}, port, "server.log"};
        if (!extra_env.count("PG_DSN")) {
            options.env.emplace_back("USE_SQLITE", "1");
            if (!extra_env.count("SQLITE_PATH"))
                options.env.emplace_back("SQLITE_PATH", (dir / "relay.db").string());
        }
        if (!extra_env.count("JWT_SECRET")) options.env.emplace_back("JWT_SECRET", "relay-harness-secret");
        // Suites and benchmarks make an account per case from one address.
        if (!extra_env.count("REGISTRATIONS_PER_ADDRESS_PER_HOUR"))
            options.env.emplace_back("REGISTRATIONS_PER_ADDRESS_PER_HOUR", "0");
        for (auto& [k, v] : extra_env) options.env.emplace_back(k, v);
        return options;
    }

    testing::RelayProcess relay_;
};

// ---------------------------------------------------------------------------
// The phone: one HTTP request per connection

struct HttpResult {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool complete = false;  // the body arrived whole (not cut short)
    [[nodiscard]] std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    [[nodiscard]] json::Json json() const { return json::Json::parse(body, nullptr, false); }
};

inline HttpResult Http(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::string body = {}, const std::function<bool(std::string_view)>& on_chunk = {}) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(60s);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    bhttp::write(stream, req);

    HttpResult result;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.skip(method == "HEAD");
    boost::system::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return result;
    result.status = static_cast<int>(parser.get().result_int());
    for (auto& f : parser.get()) {
        result.headers[text::ascii_lower(f.name_string())] = std::string(f.value());
    }
    char chunk[64 * 1024];
    while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        bhttp::read(stream, buffer, parser, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        const std::size_t got = sizeof chunk - parser.get().body().size;
        if (got > 0) {
            if (on_chunk) {
                if (!on_chunk(std::string_view(chunk, got))) return result;  // the phone walks away
            } else {
                result.body.append(chunk, got);
            }
        }
        if (ec) return result;  // cut short
    }
    result.complete = true;
    return result;
}

inline std::vector<std::pair<std::string, std::string>> Bearer(
    const std::string& token, std::vector<std::pair<std::string, std::string>> more = {}) {
    more.emplace_back("Authorization", "Bearer " + token);
    return more;
}

// Registers an account and returns its login token.
inline std::string RegisterAndLogin(std::uint16_t port, const std::string& username,
                                    const std::string& password = "secret123") {
    json::Json body = {{"username", username}, {"password", password}, {"nickname", username}};
    auto reg =
        Http(port, "POST", "/api/v1/auth/register", {{"Content-Type", "application/json"}}, body.dump());
    auto login = Http(port, "POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                      json::Json{{"username", username}, {"password", password}}.dump());
    auto j = login.json();
    if (login.status != 200 || !j.is_object() || !j.contains("token"))
        throw std::runtime_error("login failed: " + std::to_string(reg.status) + " " + reg.body + " / " +
                                 std::to_string(login.status) + " " + login.body);
    return j["token"].get<std::string>();
}

// Multipart form body with the file part and optional fields.
inline std::string MultipartBody(const std::string& boundary, const std::string& filename,
                                 const std::string& content,
                                 const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    std::string b;
    for (auto& [k, v] : fields) {
        b += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, k, v);
    }
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    b += content;
    b += "\r\n--" + boundary + "--\r\n";
    return b;
}

// ---------------------------------------------------------------------------
// The scripted desktop

class ScriptedDesktop {
public:
    struct Options {
        std::string device_id = "desk-1";
        std::string device_name = "Test PC";
        std::filesystem::path upload_dir;
        std::chrono::milliseconds chunk_delay{0};  // pause between stream chunks
        std::size_t chunk_bytes = 64 * 1024;
    };
    // What the desktop does with requests; changeable while it runs.
    std::atomic<bool> silent_streams{false};
    std::atomic<bool> fail_uploads{false};
    std::atomic<int> lyric_delay_ms{0};
    std::atomic<bool> extra_bytes{false};  // send one more chunk than asked for
    std::atomic<bool> stall_reads{false};  // stop reading the tunnel (a hung desktop)
    // Keep to the relay's allowance of each stream ("stream_credit"), as the desktop program
    // does; without it the desktop sends as one that knows no credit.
    std::atomic<bool> honour_credit{false};
    std::atomic<std::size_t> bytes_written{0};  // message text the relay has taken so far

    ScriptedDesktop(std::uint16_t port, std::string token, Options options)
        : port_(port),
          token_(std::move(token)),
          options_(std::move(options)),
          ws_(asio::make_strand(io_)),
          outbox_(AsyncQueue<std::string>::create(64)),
          credit_signal_(ws_.get_executor(), asio::steady_timer::time_point::max()) {}

    ~ScriptedDesktop() { Close(); }

    // Connects; returns 101 on success, else the status of the refusal (0 when unknown).
    int Connect() {
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        ws_.set_option(websocket::stream_base::decorator([token = token_](websocket::request_type& req) {
            req.set(bhttp::field::authorization, "Bearer " + token);
        }));
        ws_.read_message_max(64 * 1024 * 1024);
        // Writes as the real desktop does: one frame per message, masked through a
        // large buffer (the defaults would cut a catalogue into 4 KiB frames).
        ws_.auto_fragment(false);
        ws_.write_buffer_bytes(256 * 1024);
        websocket::response_type res;
        boost::system::error_code ec;
        const std::string target = "/api/v1/tunnel/ws?device_id=" + options_.device_id +
                                   "&device_name=" + Encode(options_.device_name) +
                                   "&device_type=pc&token=" + token_;
        ws_.handshake(res, "127.0.0.1:" + std::to_string(port_), target, ec);
        if (ec) return res.result_int() == 200 ? 0 : static_cast<int>(res.result_int());
        asio::co_spawn(ws_.get_executor(), ReadLoop(), [this](const std::exception_ptr&) { ended_ = true; });
        asio::co_spawn(ws_.get_executor(), WriteLoop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        return 101;
    }

    // Sends one message (desktop writer form); thread-safe.
    void Send(const TunnelMessage& m) { SendText(write_tunnel_message_desktop(m)); }
    void SendText(std::string text) {
        asio::co_spawn(
            ws_.get_executor(),
            [this, text = std::move(text)]() mutable -> asio::awaitable<void> {
                (void)co_await outbox_->push(std::move(text), 60s);
            },
            asio::detached);
    }
    void SyncCatalogue(const std::vector<ResourceItem>& items) {
        TunnelMessage m = TunnelMessage::simple("sync_resources");
        m.device_id = options_.device_id;
        m.payload = resource_items_to_json(items);
        Send(m);
    }

    void Close() {
        if (closed_.exchange(true)) return;
        asio::post(ws_.get_executor(), [this] {
            boost::system::error_code ec;
            beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(ws_).socket().close(ec);
            outbox_->close();
        });
        if (thread_.joinable()) thread_.join();
    }

    bool ended() const { return ended_; }
    // Lyric answers handed to the socket's writer so far (a delayed one counts once written).
    int lyric_answers_sent() const { return lyric_answers_sent_; }
    std::string end_reason() const {
        std::lock_guard lock(mutex_);
        return end_reason_;
    }

    // Messages received so far.
    std::vector<TunnelMessage> Received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<TunnelMessage> ReceivedOfType(const std::string& type) const {
        std::vector<TunnelMessage> out;
        for (auto& m : Received())
            if (m.type == type) out.push_back(m);
        return out;
    }

private:
    asio::awaitable<void> WriteLoop() {
        for (;;) {
            auto text = co_await outbox_->pop(std::chrono::hours(24));
            if (!text) co_return;
            boost::system::error_code ec;
            ws_.text(true);
            co_await ws_.async_write(asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            bytes_written += text->size();
        }
    }

    asio::awaitable<void> Out(TunnelMessage m) {
        (void)co_await outbox_->push(write_tunnel_message_desktop(m), 60s);
    }

    asio::awaitable<void> ReadLoop() {
        beast::flat_buffer buffer;
        asio::steady_timer stall(ws_.get_executor());
        for (;;) {
            boost::system::error_code ec;
            while (stall_reads && !closed_) {
                stall.expires_after(20ms);
                co_await stall.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            buffer.clear();
            co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                std::lock_guard lock(mutex_);
                end_reason_ = ec.message();
                break;
            }
            auto r = read_tunnel_message(beast::buffers_to_string(buffer.data()));
            if (!r) continue;
            TunnelMessage m = *r.message;
            {
                std::lock_guard lock(mutex_);
                received_.push_back(m.data ? Summary(m) : m);
            }
            if (m.type == "stream_request") {
                if (m.total_size > 0) allowed_[m.request_id] = m.total_size;
                if (!silent_streams) asio::co_spawn(ws_.get_executor(), Stream(m), asio::detached);
            } else if (m.type == "stream_abort") {
                aborted_.insert(m.request_id);
                credit_signal_.cancel();
            } else if (m.type == "stream_credit") {
                auto& allowed = allowed_[m.request_id];
                allowed = std::max(allowed, m.total_size);
                credit_signal_.cancel();  // every waiting stream looks again
            } else if (m.type == "lyric_request") {
                asio::co_spawn(ws_.get_executor(), Lyric(m), asio::detached);
            } else if (m.type == "upload_start" || m.type == "upload_chunk" || m.type == "upload_end") {
                co_await Upload(m);
            }
        }
        ended_ = true;
        outbox_->close();
        credit_signal_.cancel();  // streams waiting for an allowance end
    }

    static std::string Encode(const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
                out.push_back(static_cast<char>(c));
            } else {
                char buf[4];
                (void)std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return out;
    }

    static TunnelMessage Summary(TunnelMessage m) {
        m.data = std::to_string(m.data->size()) + " bytes";
        return m;
    }

    asio::awaitable<void> Stream(TunnelMessage req) {
        std::ifstream in(req.path, std::ios::binary);
        if (!in) {
            TunnelMessage e = TunnelMessage::simple("stream_error");
            e.request_id = req.request_id;
            e.payload = json::Json{{"error", "cannot open"}};
            co_await Out(e);
            co_return;
        }
        in.seekg(0, std::ios::end);
        const std::int64_t file_size = in.tellg();
        std::int64_t pos = req.range_start;
        std::int64_t last = req.range_end > 0 ? std::min(req.range_end, file_size - 1) : file_size - 1;
        if (extra_bytes) last = file_size - 1 + static_cast<std::int64_t>(options_.chunk_bytes);
        in.seekg(pos);
        asio::steady_timer pause(ws_.get_executor());
        while (pos <= last) {
            if (aborted_.count(req.request_id)) co_return;
            std::int64_t room = std::numeric_limits<std::int64_t>::max();
            if (honour_credit && allowed_.count(req.request_id)) {
                room = allowed_[req.request_id] - (pos - req.range_start);
                if (room <= 0) {
                    boost::system::error_code ec;  // never expires: only a cancel wakes it
                    co_await credit_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    if (ended_) co_return;
                    continue;
                }
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(
                {static_cast<std::int64_t>(options_.chunk_bytes), last - pos + 1, room}));
            std::string bytes(n, '\0');
            in.read(bytes.data(), static_cast<std::streamsize>(n));
            if (in.gcount() < static_cast<std::streamsize>(n)) {
                if (!extra_bytes) break;
                in.clear();  // past the end: pad with bytes the relay must never pass on
                std::fill(bytes.begin() + in.gcount(), bytes.end(), 'X');
            }
            TunnelMessage d = TunnelMessage::simple("stream_data");
            d.request_id = req.request_id;
            d.resource_id = req.resource_id;
            d.data = std::move(bytes);
            co_await Out(std::move(d));
            pos += static_cast<std::int64_t>(n);
            if (options_.chunk_delay.count() > 0) {
                pause.expires_after(options_.chunk_delay);
                co_await pause.async_wait(asio::use_awaitable);
            }
        }
        if (aborted_.count(req.request_id)) co_return;
        TunnelMessage end = TunnelMessage::simple("stream_end");
        end.request_id = req.request_id;
        co_await Out(end);
    }

    asio::awaitable<void> Lyric(TunnelMessage req) {
        if (lyric_delay_ms > 0) {
            asio::steady_timer t(ws_.get_executor(), std::chrono::milliseconds(lyric_delay_ms.load()));
            co_await t.async_wait(asio::use_awaitable);
        }
        std::filesystem::path lrc = std::filesystem::path(req.path).replace_extension(".lrc");
        TunnelMessage r = TunnelMessage::simple("lyric_response");
        r.request_id = req.request_id;
        r.payload = json::Json{{"lyric", std::filesystem::exists(lrc) ? ReadFile(lrc) : std::string()}};
        co_await Out(r);
        ++lyric_answers_sent_;
    }

    asio::awaitable<void> Upload(TunnelMessage m) {
        auto& up = uploads_[m.request_id];
        if (m.type == "upload_start") {
            up.path = options_.upload_dir / (*m.payload)["filename"].get<std::string>();
            up.out.open(up.path, std::ios::binary | std::ios::trunc);
            co_return;
        }
        if (m.type == "upload_chunk") {
            if (m.data) up.out.write(m.data->data(), static_cast<std::streamsize>(m.data->size()));
            co_return;
        }
        up.out.close();
        TunnelMessage r = TunnelMessage::simple(fail_uploads ? "upload_error" : "upload_ack");
        r.request_id = m.request_id;
        if (fail_uploads)
            r.payload = json::Json{{"error", "disk full"}};
        else
            r.path = up.path.string();
        uploads_.erase(m.request_id);
        co_await Out(r);
    }

    struct UploadState {
        std::filesystem::path path;
        std::ofstream out;
    };

    std::uint16_t port_;
    std::string token_;
    Options options_;
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
    std::shared_ptr<AsyncQueue<std::string>> outbox_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> closed_{false};
    std::atomic<int> lyric_answers_sent_{0};
    mutable std::mutex mutex_;
    std::vector<TunnelMessage> received_;
    std::string end_reason_;
    std::set<std::string> aborted_;                // on the strand
    std::map<std::string, std::int64_t> allowed_;  // each stream's allowance, on the strand
    asio::steady_timer credit_signal_;             // cancelled when an allowance grows
    std::map<std::string, UploadState> uploads_;
};

// ---------------------------------------------------------------------------
// Catalogues

// ~`total` bytes of catalogue in `count` records with long paths.
inline std::vector<ResourceItem> BigCatalogue(const std::string& device, std::size_t count,
                                              std::size_t total) {
    std::vector<ResourceItem> items;
    const std::size_t path_len = total / count;
    for (std::size_t i = 0; i < count; ++i) {
        ResourceItem item;
        item.id = "res_" + device + "_" + std::to_string(i);
        item.device_id = device;
        item.name = "song" + std::to_string(i) + ".mp3";
        item.folder = "Music";
        item.type = "audio";
        item.path = "/m/" + std::string(path_len, static_cast<char>('a' + i % 26));
        item.size = 1000;
        item.mime_type = "audio/mpeg";
        items.push_back(std::move(item));
    }
    return items;
}

// ---------------------------------------------------------------------------
// A tunnel driven byte by byte: after the handshake the caller writes frames, or parts of
// them, as it likes, and sees when the relay closes the connection.

class RawTunnel {
public:
    RawTunnel(std::uint16_t port, const std::string& token, const std::string& device_id,
              const std::string& from = "127.0.0.1")
        : ws_(io_) {
        const int fd = ConnectFrom(port, from, 20s);
        if (fd < 0) throw std::runtime_error("tunnel: cannot connect from " + from);
        ws_.next_layer().assign(tcp::v4(), fd);
        ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
            req.set(bhttp::field::authorization, "Bearer " + token);
        }));
        ws_.handshake("127.0.0.1:" + std::to_string(port),
                      "/api/v1/tunnel/ws?device_id=" + device_id + "&device_type=pc&token=" + token);
    }

    // The head of a masked text frame of `length` bytes (one whole message); its mask is zero,
    // so the payload goes as it is.
    static std::string FrameHead(std::uint64_t length) {
        std::string head{'\x81', '\xff'};
        for (int shift = 56; shift >= 0; shift -= 8)
            head.push_back(static_cast<char>((length >> shift) & 0xff));
        head.append(4, '\0');
        return head;
    }
    static std::string Frame(std::string_view text) { return FrameHead(text.size()) + std::string(text); }

    // Writes what the relay takes; false once it refuses more (the connection closed).
    bool Send(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
    // True when the relay closes the connection within `limit`.
    bool ClosedWithin(std::chrono::milliseconds limit) { return Listen(limit, {}) == Heard::Closed; }
    // True when `text` arrives within `limit` (a pong's JSON, say; frames are not taken apart).
    bool Hears(std::string_view text, std::chrono::milliseconds limit) {
        return Listen(limit, text) == Heard::Text;
    }
    // Ends the connection both ways; a thread blocked in Send returns (any thread).
    void Shutdown() { ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR); }

private:
    enum class Heard { Nothing, Text, Closed };
    Heard Listen(std::chrono::milliseconds limit, std::string_view text) {
        const auto until = std::chrono::steady_clock::now() + limit;
        const int fd = ws_.next_layer().native_handle();
        char buf[4096];
        for (;;) {
            if (!text.empty() && heard_.find(text) != std::string::npos) return Heard::Text;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Heard::Nothing;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) heard_.append(buf, static_cast<std::size_t>(n));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return Heard::Closed;
        }
    }

    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    std::string heard_;  // all the relay sent
};

}  // namespace larkhome::relay_harness
