// Fuzz target: the streaming multipart/form-data reader, fed in pieces of
// every size the input picks. It ends with parts or a MultipartError, never
// anything else, and never hands out more bytes than it was given.
#include "handlers/multipart_stream.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace {

using larkhome::server::handlers::MultipartError;
using larkhome::server::handlers::MultipartReader;

asio::awaitable<void> ReadAll(std::string body, std::size_t piece, std::size_t& produced, bool& failed) {
    std::size_t pos = 0;
    MultipartReader reader(
        [&](std::span<char> out) -> asio::awaitable<std::size_t> {
            const std::size_t n = std::min({out.size(), piece, body.size() - pos});
            std::copy_n(body.data() + pos, n, out.data());
            pos += n;
            co_return n;
        },
        "b0undary");
    std::vector<char> chunk(1 + piece % 97);
    try {
        while (auto part = co_await reader.NextPart()) {
            while (std::size_t n = co_await reader.Read(std::span<char>(chunk.data(), chunk.size())))
                produced += n;
        }
    } catch (const MultipartError&) {
        failed = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t given = body.size();
    std::size_t produced = 0;
    bool failed = false;
    asio::io_context io;
    asio::co_spawn(io, ReadAll(std::move(body), piece, produced, failed), [](std::exception_ptr e) {
        if (e) std::abort();  // only MultipartError may end a read
    });
    io.run();
    if (produced > given) std::abort();
    return 0;
}
