/*
 * Answers relayed requests by checking paths against the sandbox, moving file bytes and sending
 * replies under the request's id. Streams and lyrics are coroutines that push disk work to a
 * blocking executor and resume to send the result. Uploads are kept in a table by request id:
 * start creates a hidden file, chunks append to it, and end checks it and renames it to its final
 * name. Until that rename succeeds, the table entry owns the hidden file and removes it when
 * dropped.
 */
#include "tunnel/handlers.h"

#include "larkhome/common/log.h"
#include "larkhome/common/utf8.h"
#include "media.h"
#include "sandbox.h"
#include "tunnel/runtime.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace larkhome::tunnel {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() {
    static auto log = larkhome::log::target("larkhome_tovu::tunnel");
    return log;
}

TunnelMessage reply(std::string_view type, const std::string& request_id) {
    TunnelMessage message = TunnelMessage::simple(std::string(type));
    message.request_id = request_id;
    return message;
}

json::Json error_payload(const std::string& text) {
    json::Json payload = json::Json::object();
    // Error texts can contain file names with arbitrary bytes, while JSON strings must be valid
    // UTF-8.
    payload["error"] = utf8::lossy(text);
    return payload;
}

void send_stream_error(const OutSender& sender, const std::string& request_id,
                       std::optional<std::string> reason) {
    TunnelMessage message = reply(tunnel_type::kStreamError, request_id);
    // Without a reason the message carries no payload. A sandbox refusal passes its text on; open
    // and read failures leave the details in the log.
    if (reason) message.payload = error_payload(*reason);
    sender.send(std::move(message));
}

// Empty bytes with error 0 mean the end of the file; otherwise error holds an errno value.
struct ChunkRead {
    std::string bytes;
    int error = 0;
};

// The fallback covers a missing payload, one that isn't an object, a missing key and a value that
// isn't a string. An empty string counts as present and is returned as it is.
std::string payload_text(const TunnelMessage& message, const char* key, const char* fallback) {
    if (message.payload && message.payload->is_object()) {
        auto it = message.payload->find(key);
        if (it != message.payload->end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

std::string hidden_upload_name() {
    unsigned char random[8] = {};
    RAND_bytes(random, sizeof random);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = ".larkhome-upload-";
    for (unsigned char b : random) {
        // High half first: byte 0xA7 becomes "a7". Eight bytes give 16 digits, so concurrent
        // uploads in one category get different names in practice.
        name.push_back(kHex[b >> 4]);
        name.push_back(kHex[b & 0x0F]);
    }
    return name + ".part";
}

}  // namespace

// ---- streams -----------------------------------------------------------------------------------

asio::awaitable<void> handle_stream_request(TunnelMessage request,
                                            std::shared_ptr<SandboxManager> sandbox,
                                            OutSender sender,
                                            std::shared_ptr<StreamControl> control,
                                            asio::any_io_executor blocking) {
    // The request and the shared pointers are taken by value, because the coroutine can be
    // suspended long after its caller has moved on.
    const std::string request_id = request.request_id;
    auto allowed = sandbox->is_path_allowed(request.path);
    if (!allowed) {
        logger()->warn("🚨 [沙箱阻断] 拒绝流读取: {}", allowed.error());
        send_stream_error(sender, request_id, allowed.error());
        co_return;
    }
    // From here on the checked, resolved path is used, not the text from the request.
    const std::filesystem::path canonical = allowed.value();

    // Opening and the file's metadata happen on the blocking pool.
    std::optional<Result<SandboxManager::OpenedFile>> opened;
    try {
        auto op = run_blocking(blocking, [sandbox, canonical] {
            return std::optional<Result<SandboxManager::OpenedFile>>(sandbox->open_allowed(canonical));
        });
        opened = co_await std::move(op);
    } catch (const std::exception&) {
        send_stream_error(sender, request_id, std::nullopt);
        co_return;
    }
    // The abort flag can change while the coroutine is suspended, so it is tested again after
    // waiting. An aborted stream ends without any closing message.
    if (control->aborted) co_return;
    if (!*opened) {
        logger()->warn("❌ 打开文件失败 ({}): {}", utf8::lossy(canonical.string()), (*opened).error());
        send_stream_error(sender, request_id, std::nullopt);
        co_return;
    }
    auto file = std::make_shared<platform::UniqueFd>(std::move((*opened)->file));
    const std::int64_t size = static_cast<std::int64_t>((*opened)->size);
    // An empty file has no last byte to clamp to, so it is answered with the end message alone.
    if (size == 0) {
        sender.send(reply(tunnel_type::kStreamEnd, request_id));
        co_return;
    }

    // Both ends are inclusive. With size 1000, a range of 200 to 499 leaves 300 bytes; a range_end
    // of 0 or past the file means up to byte 999. A start of 1000 leaves 0 bytes, so the loop is
    // skipped and the end message follows.
    const std::int64_t start = std::max<std::int64_t>(request.range_start, 0);
    const std::int64_t end =
        (request.range_end > 0 && request.range_end < size) ? request.range_end : size - 1;
    std::int64_t remaining = std::max<std::int64_t>(end - start + 1, 0);
    std::int64_t offset = start;

    while (remaining > 0) {
        // With 64 KiB chunks, 150000 bytes are asked for as 65536, 65536 and 18928 when no read
        // falls short.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(remaining, kStreamChunkBytes));
        ChunkRead chunk;
        try {
            // The lambda shares ownership of the descriptor, so it stays open for a read in
            // progress even if the coroutine is destroyed meanwhile.
            auto op = run_blocking(blocking, [file, want, offset] {
                ChunkRead result;
                result.bytes.resize(want);
                for (;;) {
                    // pread takes its position from the argument, so the reads don't depend on a
                    // file position shared between pool threads.
                    const ssize_t n = ::pread(file->get(), result.bytes.data(), want, offset);
                    // A signal that interrupts the read is no failure; the same range is read
                    // again.
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) {
                        result.error = errno;
                        result.bytes.clear();
                    } else {
                        result.bytes.resize(static_cast<std::size_t>(n));
                    }
                    return result;
                }
            });
            chunk = co_await std::move(op);
        } catch (const std::exception& e) {
            // A failure to run the read is given an errno value too, so it takes the same error
            // path as a failed read.
            chunk.error = EIO;
        }
        if (control->aborted) co_return;
        if (chunk.error != 0) {
            // The phone must not take a cut-off file for a complete one.
            logger()->warn("❌ 读取文件失败 ({}): {}", utf8::lossy(canonical.string()),
                           platform::errno_text(chunk.error));
            send_stream_error(sender, request_id, std::nullopt);
            co_return;
        }
        if (chunk.bytes.empty()) break;  // the file ended early
        const auto n = static_cast<std::int64_t>(chunk.bytes.size());
        TunnelMessage data = reply(tunnel_type::kStreamData, request_id);
        data.resource_id = request.resource_id;
        data.data = std::move(chunk.bytes);
        auto send = sender.send_chunk(std::move(data), control);
        // Sending may suspend until the chunk can go out. A false result ends the stream with no
        // further message.
        if (!co_await std::move(send)) co_return;
        // Counted by the bytes actually read: after a short read the next one continues right
        // behind them.
        remaining -= n;
        offset += n;
    }
    if (control->aborted) co_return;
    sender.send(reply(tunnel_type::kStreamEnd, request_id));
}

// ---- lyrics ------------------------------------------------------------------------------------

asio::awaitable<void> handle_lyric_request(TunnelMessage request,
                                           std::shared_ptr<SandboxManager> sandbox,
                                           OutSender sender, asio::any_io_executor blocking) {
    // Stays empty when the path is refused or the search throws. The phone still gets its one
    // response, with an empty lyric instead of an error.
    std::string lyric;
    if (auto allowed = sandbox->is_path_allowed(request.path)) {
        try {
            auto op = run_blocking(blocking, [sandbox, path = allowed.value()] {
                // Every side file passes the read check too: a link next to a song must not
                // lead out of the shared folders.
                return media::find_and_convert_lyric(path, sandbox->lyric_reader());
            });
            lyric = co_await std::move(op);
        } catch (const std::exception&) {
            lyric.clear();
        }
    }
    TunnelMessage message = reply(tunnel_type::kLyricResponse, request.request_id);
    json::Json payload = json::Json::object();
    payload["lyric"] = utf8::lossy(lyric);
    message.payload = std::move(payload);
    sender.send(std::move(message));
}

// ---- uploads -----------------------------------------------------------------------------------

ActiveUpload& ActiveUpload::operator=(ActiveUpload&& other) noexcept {
    if (this != &other) {
        // The entry's own hidden file goes first; this is how a repeated upload id drops the
        // earlier partial file. The self-assignment test above keeps that from deleting the file
        // being moved.
        discard();
        path = std::move(other.path);
        category = std::move(other.category);
        filename = std::move(other.filename);
        received = other.received;
        total_size = other.total_size;
        write_error = std::move(other.write_error);
        file = std::move(other.file);
        keep = other.keep;
        sandbox = other.sandbox;
        other.keep = true;  // the moved-from entry owns nothing
        other.path.clear();
    }
    return *this;
}

ActiveUpload::~ActiveUpload() { discard(); }

void ActiveUpload::discard() {
    // Closes before removing. Clearing the path makes a second call harmless, which matters
    // because the destructor calls this again after an explicit discard. With keep set, the file
    // stays on disk.
    file.reset();
    if (!keep && !path.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    path.clear();
}

void handle_upload_start(const TunnelMessage& message, SandboxManager& sandbox,
                         const OutSender& sender, UploadTable& uploads) {
    // Success gets no reply here; the acknowledgement comes at the end of the upload. The category
    // and file name are stored because the final name is requested only then.
    const std::string category = payload_text(message, "category", "file");
    const std::string filename = payload_text(message, "filename", "upload.bin");
    // The bytes go to a hidden file of the category folder first (the scanner skips names
    // that begin with "."); the final name is taken when the upload is complete.
    auto created = sandbox.safe_create_sandbox_file(category, hidden_upload_name());
    if (!created) {
        logger()->warn("❌ 沙箱创建上传文件失败: {}", created.error());
        TunnelMessage error = reply(tunnel_type::kUploadError, message.request_id);
        error.payload = error_payload(created.error());
        sender.send(std::move(error));
        return;
    }
    logger()->info("📥 开始接收手机中转上传: [{}] -> {} ({} 字节)", utf8::lossy(category),
                   utf8::lossy((created->path.parent_path() / filename).string()),
                   message.total_size);
    ActiveUpload upload;
    upload.path = created->path;
    upload.category = category;
    upload.filename = filename;
    upload.total_size = message.total_size;
    upload.sandbox = &sandbox;
    upload.file = std::move(created->file);
    // A repeated id replaces the earlier upload, whose partial file is removed.
    uploads[message.request_id] = std::move(upload);
}

void handle_upload_chunk(const TunnelMessage& message, UploadTable& uploads) {
    auto it = uploads.find(message.request_id);
    // Chunks for an unknown id, such as one whose start was refused, are dropped without a reply.
    if (it == uploads.end() || !message.data) return;
    ActiveUpload& upload = it->second;
    if (!upload.write_error.empty()) return;  // already failed; answered at the end
    std::error_code ec;
    if (platform::write_all(upload.file.get(), *message.data, ec)) {
        // Counts fully written chunks only; the end handler compares this sum with the expected
        // size.
        upload.received += message.data->size();
    } else {
        upload.write_error = platform::error_text(ec);
        logger()->warn("❌ 写入上传文件失败 ({}): {}", utf8::lossy(upload.path.string()),
                       upload.write_error);
    }
}

void handle_upload_end(const TunnelMessage& message, const OutSender& sender, UploadTable& uploads,
                       UploadCounter& upload_counter, LastUploadSlot& last_upload) {
    // Takes the entry out of the table, so a second end for this id finds nothing. The node now
    // owns the upload, and any return before keep is set removes the hidden file.
    auto node = uploads.extract(message.request_id);
    if (node.empty()) return;
    ActiveUpload& upload = node.mapped();
    auto fail = [&](const std::string& text) {
        logger()->warn("❌ 手机上传未能保存: {}", text);
        upload.discard();  // the partial file goes before the relay hears of it
        TunnelMessage error = reply(tunnel_type::kUploadError, message.request_id);
        error.payload = error_payload(text);
        sender.send(std::move(error));
    };

    if (!upload.write_error.empty()) return fail("写入上传文件失败: " + upload.write_error);
    // The size in the end message wins over the one from the start. If neither is above 0, the
    // length isn't checked. With 1000 from the start, 0 here and 900 received, the upload fails as
    // incomplete.
    const std::int64_t expected = message.total_size > 0 ? message.total_size : upload.total_size;
    if (expected > 0 && static_cast<std::uint64_t>(expected) != upload.received) {
        return fail("上传文件不完整: 收到 " + std::to_string(upload.received) + " 字节，应为 " +
                    std::to_string(expected) + " 字节");
    }
    // The data is flushed before the rename, so that the final name doesn't appear ahead of its
    // contents. EINVAL is let through: it means that the file doesn't support syncing.
    if (::fdatasync(upload.file.get()) != 0 && errno != EINVAL) {
        return fail("写入上传文件失败: " + platform::errno_text(errno));
    }
    upload.file.reset();

    // The final name: the sandbox reserves a free one (created empty), the bytes move over it.
    auto final_file = upload.sandbox->safe_create_sandbox_file(upload.category, upload.filename);
    if (!final_file) return fail(final_file.error());
    // Only the reserved name is needed, so the empty file's descriptor is closed before the rename
    // replaces it.
    final_file->file.reset();
    // Both paths must share a folder: a rename there stays on one file system and swaps the name
    // in a single step, without copying.
    if (final_file->path.parent_path() != upload.path.parent_path() ||
        ::rename(upload.path.c_str(), final_file->path.c_str()) != 0) {
        // Saved first, because the removal below may change errno.
        const int err = errno;
        std::error_code ec;
        // Removes the empty placeholder, which would otherwise remain as a zero-byte upload; fail
        // then removes the hidden file.
        fs::remove(final_file->path, ec);
        return fail("保存上传文件失败: " + platform::errno_text(err));
    }
    // The hidden name no longer exists after the rename, so the destructor has nothing to clean
    // up.
    upload.keep = true;
    const std::string path_text = utf8::lossy(final_file->path.string());
    logger()->info("🎉 手机上传已落盘到沙箱: {} ({} 字节)", path_text, upload.received);
    // Published before the relay hears of it: whoever sees the ack sees the upload counted.
    {
        // The handle takes the path under this same mutex. It is stored before the counter rises,
        // so whoever notices the new count can already find it.
        std::lock_guard lock(last_upload.mutex);
        last_upload.path = path_text;
    }
    upload_counter.fetch_add(1);
    TunnelMessage ack = reply(tunnel_type::kUploadAck, message.request_id);
    ack.path = path_text;
    sender.send(std::move(ack));
}

}  // namespace larkhome::tunnel
