#include "tunnel/stream_request.h"

#include "larkhome/common/log.h"
#include "sandbox.h"
#include "tunnel/replies.h"
#include "tunnel/runtime.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <sys/uio.h>

namespace larkhome::tunnel {

namespace {

// Reads up to `sizes` bytes at `offset` into `chunks` (one buffer per size) with one call.
// Buffers that keep their size from an earlier chunk are not cleared again.
int read_into(int fd, std::int64_t offset, std::vector<std::string>& chunks,
              const std::vector<std::size_t>& sizes) {
    std::vector<iovec> parts(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        chunks[i].resize(sizes[i]);
        parts[i] = iovec{chunks[i].data(), sizes[i]};
    }
    for (;;) {
        const ssize_t n = ::preadv(fd, parts.data(), static_cast<int>(parts.size()), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // Short read: the file ended (or shrank); keep what came, in order.
        std::size_t left = static_cast<std::size_t>(n);
        for (auto& chunk : chunks) {
            const std::size_t take = std::min(left, chunk.size());
            chunk.resize(take);
            left -= take;
        }
        while (!chunks.empty() && chunks.back().empty()) chunks.pop_back();
        return 0;
    }
}

// Reads the batch without waiting for the disk: only what the page cache holds already, on
// the calling thread. True when at least one whole chunk came; `chunks` then holds the whole
// chunks read, in order, and the rest of the batch is read next time. False when nothing
// usable came (not in memory yet, or the file ended there): the caller reads the ordinary
// way, which also tells an error from the file's end. `*supported` is cleared when the system
// cannot read this way at all.
bool read_cached(int fd, std::int64_t offset, std::vector<std::string>& chunks,
                 const std::vector<std::size_t>& sizes, bool* supported) {
#ifdef RWF_NOWAIT
    std::array<iovec, kStreamBatchChunks> parts{};
    const std::size_t count = std::min(chunks.size(), parts.size());
    for (std::size_t i = 0; i < count; ++i) {
        chunks[i].resize(sizes[i]);
        parts[i] = iovec{chunks[i].data(), sizes[i]};
    }
    ssize_t n = -1;
    do {
        n = ::preadv2(fd, parts.data(), static_cast<int>(count), offset, RWF_NOWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN) *supported = false;  // the ordinary read reports a real fault
        return false;
    }
    std::size_t left = static_cast<std::size_t>(n);
    std::size_t whole = 0;
    while (whole < count && left >= sizes[whole]) left -= sizes[whole++];
    if (whole == 0) return false;
    chunks.resize(whole);
    return true;
#else
    (void)fd, (void)offset, (void)chunks, (void)sizes;
    *supported = false;
    return false;
#endif
}

}  // namespace

StreamRequest::StreamRequest(TunnelMessage request, std::shared_ptr<SandboxManager> sandbox, OutSender sender,
                             std::shared_ptr<StreamControl> control, asio::any_io_executor blocking)
    : request_(std::move(request)),
      sandbox_(std::move(sandbox)),
      sender_(std::move(sender)),
      control_(std::move(control)),
      blocking_(std::move(blocking)) {}

void StreamRequest::fail(const std::string& reason) const {
    TunnelMessage message = reply(tunnel_type::kStreamError, request_.request_id);
    message.payload = error_payload(reason);
    sender_.send_after_chunks(std::move(message), control_);
}

asio::awaitable<bool> StreamRequest::open() {
    auto allowed = sandbox_->is_path_allowed(request_.path);
    if (!allowed) {
        logger()->warn("🚨 [沙箱阻断] 拒绝流读取: {}", log_text(allowed.error()));
        fail(allowed.error());
        co_return false;
    }
    canonical_ = allowed.value();
    std::optional<Result<SandboxManager::OpenedFile>> opened;
    try {
        auto op = run_blocking(blocking_, [sandbox = sandbox_, canonical = canonical_] {
            return std::optional<Result<SandboxManager::OpenedFile>>(sandbox->open_allowed(canonical));
        });
        opened = co_await std::move(op);
    } catch (const std::exception& e) {
        fail(std::string("打开文件失败: ") + e.what());
        co_return false;
    }
    if (control_->aborted()) co_return false;
    if (!*opened) {
        logger()->warn("❌ 打开文件失败 ({}): {}", log_text(canonical_.string()),
                       log_text((*opened).error()));
        fail("打开文件失败: " + (*opened).error());
        co_return false;
    }
    file_ = std::make_shared<platform::UniqueFd>(std::move((*opened)->file));
    size_ = static_cast<std::int64_t>((*opened)->size);
    co_return true;
}

void StreamRequest::clamp_range(std::int64_t size) {
    const std::int64_t start = std::max<std::int64_t>(request_.range_start, 0);
    const std::int64_t end =
        (request_.range_end > 0 && request_.range_end < size) ? request_.range_end : size - 1;
    remaining_ = std::max<std::int64_t>(end - start + 1, 0);
    offset_ = start;
}

asio::awaitable<StreamRequest::Batch> StreamRequest::read_batch(const ChunkPlaces& places,
                                                                std::int64_t limit) {
    std::vector<std::size_t> sizes;
    std::int64_t planned = 0;
    while (sizes.size() < places.count() && planned < limit) {
        const auto want = std::min<std::int64_t>(limit - planned, kStreamChunkBytes);
        sizes.push_back(static_cast<std::size_t>(want));
        planned += want;
    }
    Batch batch;
    batch.chunks.reserve(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) batch.chunks.push_back(places.take_buffer());
    // Data already in memory is read here: a trip to the pool and back would wake two threads.
    if (read_cached_ && read_cached(file_->get(), offset_, batch.chunks, sizes, &read_cached_))
        co_return batch;
    try {
        auto op = run_blocking(
            blocking_, [file = file_, offset = offset_, sizes, chunks = std::move(batch.chunks)]() mutable {
                Batch done;
                done.error = read_into(file->get(), offset, chunks, sizes);
                if (done.error == 0) done.chunks = std::move(chunks);
                return done;
            });
        batch = co_await std::move(op);
    } catch (const std::exception&) {
        batch = Batch{{}, EIO};
    }
    co_return batch;
}

bool StreamRequest::send_batch(Batch& batch, ChunkPlaces& places) {
    for (auto& bytes : batch.chunks) {
        const auto n = static_cast<std::int64_t>(bytes.size());
        TunnelMessage data = reply(tunnel_type::kStreamData, request_.request_id);
        data.resource_id = request_.resource_id;
        data.data = std::move(bytes);
        if (!sender_.send_chunk(std::move(data), control_, places)) return false;
        remaining_ -= n;
        offset_ += n;
        sent_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::size_t StreamRequest::next_batch_chunks(std::int64_t limit) const {
    // A stream's first chunk goes alone, so that every stream's first bytes leave early.
    const auto chunks = static_cast<std::size_t>((limit + static_cast<std::int64_t>(kStreamChunkBytes) - 1) /
                                                 static_cast<std::int64_t>(kStreamChunkBytes));
    return std::min(sent_ == 0 ? std::size_t{1} : kStreamBatchChunks, chunks);
}

asio::awaitable<void> StreamRequest::run() {
    if (!co_await open()) co_return;
    if (size_ == 0) {
        sender_.send_after_chunks(reply(tunnel_type::kStreamEnd, request_.request_id), control_);
        co_return;
    }
    clamp_range(size_);
    while (remaining_ > 0) {
        // The relay's allowance first (its phone may not be reading), then the turn, then the
        // buffers: a stream waiting for either holds none.
        auto credit = control_->credit().wait(sent_);
        const std::uint64_t room = co_await std::move(credit);
        if (room == 0) co_return;  // aborted
        const std::int64_t limit =
            room < static_cast<std::uint64_t>(remaining_) ? static_cast<std::int64_t>(room) : remaining_;
        auto reserve = sender_.reserve_chunks(control_, next_batch_chunks(limit), sent_);
        auto reserved = co_await std::move(reserve);
        if (!reserved) co_return;
        ChunkPlaces places = std::move(*reserved);
        Batch batch = co_await read_batch(places, limit);
        if (control_->aborted()) co_return;
        if (batch.error != 0) {
            // The phone must not take a cut-off file for a complete one.
            const std::string error = platform::errno_text(batch.error);
            logger()->warn("❌ 读取文件失败 ({}): {}", log_text(canonical_.string()), error);
            fail("读取文件失败: " + error);
            co_return;
        }
        if (batch.chunks.empty()) break;  // the file ended early
        if (!send_batch(batch, places)) co_return;
    }
    if (control_->aborted()) co_return;
    sender_.send_after_chunks(reply(tunnel_type::kStreamEnd, request_.request_id), control_);
}

}  // namespace larkhome::tunnel
