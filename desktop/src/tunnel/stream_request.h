#pragma once
// Serves one "stream_request": the sandbox check, the open, the range, the file's bytes as
// "stream_data" chunks of at most 64 KiB, then "stream_end" (or "stream_error" with the
// reason). The file is read a batch of chunks at a time, each batch once the relay allows the
// bytes and the session's budget gives the stream its turn (its first chunk alone, so that it
// leaves early), into buffers the
// writer hands back: what the page cache holds is read on the stream's own thread, anything
// that would wait for the disk on the blocking pool.
#include "larkhome/common/asio.h"
#include "larkhome/common/tunnel_message.h"
#include "platform/fs.h"
#include "tunnel/out_sender.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkhome {
class SandboxManager;
}

namespace larkhome::tunnel {

class StreamRequest {
public:
    StreamRequest(TunnelMessage request, std::shared_ptr<SandboxManager> sandbox, OutSender sender,
                  std::shared_ptr<StreamControl> control, asio::any_io_executor blocking);

    // Runs on a worker; answers the relay itself and never throws out.
    asio::awaitable<void> run();

private:
    // The bytes of one trip to the pool, or the system's error number.
    struct Batch {
        std::vector<std::string> chunks;
        int error = 0;
    };

    // The read check and the open on the pool; false when the stream ends here (answered).
    asio::awaitable<bool> open();
    // The inclusive byte range asked for, clamped to the file.
    void clamp_range(std::int64_t size);
    // Reads as many chunks as `places` holds, `limit` bytes at most.
    asio::awaitable<Batch> read_batch(const ChunkPlaces& places, std::int64_t limit);
    // Chunks to ask places for next, for `limit` bytes at most.
    [[nodiscard]] std::size_t next_batch_chunks(std::int64_t limit) const;
    // Queues a batch's chunks; false when the stream ended (aborted or the session is gone).
    bool send_batch(Batch& batch, ChunkPlaces& places);
    // Answers "stream_error" with the reason (after any chunks already queued).
    void fail(const std::string& reason) const;

    TunnelMessage request_;
    std::shared_ptr<SandboxManager> sandbox_;
    OutSender sender_;
    std::shared_ptr<StreamControl> control_;
    asio::any_io_executor blocking_;
    std::filesystem::path canonical_;
    std::shared_ptr<platform::UniqueFd> file_;
    std::int64_t size_ = 0;
    std::int64_t offset_ = 0;
    std::int64_t remaining_ = 0;
    std::uint64_t sent_ = 0;   // bytes queued so far
    bool read_cached_ = true;  // reads that never wait for the disk work on this file
};

}  // namespace larkhome::tunnel
