// Many ranged streams at once through the relay: every stream asks for its own range of one
// relayed file, and each byte is compared with the file on disk as it arrives.
//
//   stream_load_bench <port> <token> <resource-id> <file> <streams> [range-KiB=1024] [deadline-s=120]
//                     [threads=4]
//
// Prints completed / cut short / corrupted counts, first-byte latency (p50, p99, max) and the
// aggregate rate. Every stream is a coroutine; the streams are dealt out to `threads` threads,
// each with its own event loop, so that with thousands of streams the phones' side is not what
// bounds the run. The whole run ends at the deadline.
#include "larkhome/common/asio.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace beast = boost::beast;
namespace bhttp = beast::http;
using larkhome::asio::ip::tcp;
namespace asio = larkhome::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Loads the relay with concurrent range requests and checks each reply against a memory map of the
// source file. Main picks the ranges, spawns one coroutine per range on a set of event loops, and
// only then starts one thread per loop. Each coroutine writes its own result slot and otherwise
// reads shared constant data, so no locks are needed. Results are tallied after every thread has
// joined, and the mapping must last until then.
enum class Outcome { completed, cut_short, corrupted };

// The defaults describe a stream that failed early, so an early return only has to set why. A
// negative latency means no body byte arrived, and main leaves it out of the percentiles.
struct StreamResult {
    Outcome outcome = Outcome::cut_short;
    double first_byte_ms = -1;
    std::string why;  // what ended a stream that did not complete
};

struct Job {
    std::uint16_t port;
    std::string target;
    std::string token;
    std::string_view file;  // the whole file, mapped
    Clock::time_point deadline;
};

// Both ends of the range are inclusive. job and out are held by reference across suspensions, so
// the caller must keep them alive and unmoved until the loops finish.
asio::awaitable<void> run_stream(const Job& job, std::uint64_t first, std::uint64_t last, StreamResult& out) {
    const auto start = Clock::now();
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // One absolute time covers connect, request and body together; an operation still pending then
    // fails with an error that ends up in why.
    stream.expires_at(job.deadline);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), job.port);
    co_await stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        out.why = "connect: " + ec.message();
        co_return;
    }
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, job.target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer " + job.token);
    req.set(bhttp::field::range, "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        out.why = "request: " + ec.message();
        co_return;
    }

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    // Beast's default body limit would reject a large range as soon as its header was parsed.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // Only 206 will do: a plain 200 would carry the file from byte 0, while the comparison starts
    // at first.
    if (ec || parser.get().result_int() != 206) {
        out.why = ec ? "header: " + ec.message() : "status " + std::to_string(parser.get().result_int());
        co_return;
    }
    // The body is read from the socket straight into one buffer (the bytes read along with the
    // head first), so that thousands of streams cost this side little beside the relay.
    const auto length = parser.content_length();
    if (!length || *length != last - first + 1) {
        out.why = "length " + (length ? std::to_string(*length) : std::string("missing"));
        co_return;
    }
    std::uint64_t offset = first;
    bool exact = true;
    auto take = [&](const char* data, std::size_t got) {
        if (got > 0 && out.first_byte_ms < 0)
            out.first_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // The bound is tested before memcmp so that the comparison stays inside the mapping.
        if (offset + got > last + 1 || std::memcmp(data, job.file.data() + offset, got) != 0) exact = false;
        offset += got;
    };
    // Reading the header may already have pulled in body bytes. They are compared first, or every
    // later byte would be checked against the wrong offset.
    const std::size_t early = std::min<std::size_t>(buffer.size(), *length);
    take(static_cast<const char*>(buffer.data().data()), early);
    buffer.consume(early);
    std::vector<char> chunk(256 * 1024);
    while (exact && offset <= last) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), last + 1 - offset));
        const std::size_t got = co_await stream.async_read_some(
            asio::buffer(chunk.data(), want), asio::redirect_error(asio::use_awaitable, ec));
        // Bytes are counted before the error is looked at, so data delivered with the error still
        // counts; a read of zero bytes changes nothing.
        take(chunk.data(), got);
        if (ec) break;
    }
    // A mismatch wins over the byte count, so a full-length body with wrong bytes is corrupted,
    // not completed.
    if (!exact)
        out.outcome = Outcome::corrupted;
    else if (offset == last + 1)
        out.outcome = Outcome::completed;
    else
        out.why = "body after " + std::to_string(offset - first) + " bytes: " + (ec ? ec.message() : "short");
}

// Picks the nearest rank from a sorted copy: for 1000 values and p = 0.99, 0.99 * 999 + 0.5 =
// 989.51, so index 989. An empty set gives -1.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s <port> <token> <resource-id> <file> <streams> [range-KiB] [deadline-s]\n",
                     argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int streams = std::atoi(argv[5]);
    const std::uint64_t range = (argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 1024) * 1024;
    const int deadline_s = argc > 7 ? std::atoi(argv[7]) : 120;
    const int threads = std::max(1, argc > 8 ? std::atoi(argv[8]) : 4);

    const int fd = ::open(argv[4], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A file at least one range long also keeps the modulus used for the random starts at 1 or
    // more.
    if (fd < 0 || ::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < range) {
        std::fprintf(stderr, "cannot read %s (or smaller than one range)\n", argv[4]);
        return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return 1;

    std::vector<asio::io_context> loops(static_cast<std::size_t>(threads));
    const auto start = Clock::now();
    const Job job{port, std::string("/api/v1/resources/") + argv[3] + "/stream", argv[2],
                  std::string_view(static_cast<const char*>(map), size),
                  start + std::chrono::seconds(deadline_s)};
    std::vector<StreamResult> results(static_cast<std::size_t>(streams));
    // The fixed seed repeats the same ranges for the same file size, range and stream count.
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // With a 10 MiB file and 1 MiB ranges, first is at most 9437184, so last is at most
        // 10485759, the file's final byte.
        const std::uint64_t first = rng() % (size - range + 1);
        // Spawned before the threads start, because run() returns at once on a loop without work.
        asio::co_spawn(loops[i % loops.size()], run_stream(job, first, first + range - 1, results[i]),
                       asio::detached);
    }
    std::vector<std::thread> runners;
    for (auto& loop : loops) runners.emplace_back([&loop] { loop.run(); });
    for (auto& runner : runners) runner.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    int completed = 0, cut = 0, corrupted = 0;
    std::vector<double> first_bytes;
    for (const auto& r : results) {
        completed += r.outcome == Outcome::completed;
        cut += r.outcome == Outcome::cut_short;
        corrupted += r.outcome == Outcome::corrupted;
        if (r.first_byte_ms >= 0) first_bytes.push_back(r.first_byte_ms);
    }
    // The rate counts completed streams only; bytes from cut or corrupted ones are left out.
    std::printf(
        "streams %d x %llu KiB: completed %d, cut short %d, corrupted %d; first byte p50 %.0f ms, "
        "p99 %.0f ms, max %.0f ms (%zu got a byte); %.1f s, %.0f MB/s\n",
        streams, static_cast<unsigned long long>(range / 1024), completed, cut, corrupted,
        percentile(first_bytes, 0.5), percentile(first_bytes, 0.99), percentile(first_bytes, 1.0),
        first_bytes.size(), seconds,
        static_cast<double>(completed) * static_cast<double>(range) / seconds / 1e6);
    // Cutting at " after " drops the byte count, so "body after 4096 bytes: ..." and "body after
    // 9000 bytes: ..." both count under "body". Other texts stay whole.
    std::map<std::string, int> reasons;
    for (const auto& r : results)
        if (r.outcome != Outcome::completed) ++reasons[r.why.substr(0, r.why.find(" after "))];
    for (const auto& [why, n] : reasons) std::fprintf(stderr, "  %d streams ended by: %s\n", n, why.c_str());
    ::munmap(map, size);
    ::close(fd);
    return completed == streams ? 0 : 1;
}
