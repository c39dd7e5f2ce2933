/*
 * Sends a stored upload to the desktop over its tunnel and turns the desktop's answer into the
 * phone's reply. Run drives a fixed order: a start message, the file's bytes in chunks, an end
 * message, then the wait for the answer. All of them carry the request id of one exchange, whose
 * queue receives that answer. A step that fails replies to the phone itself and returns false,
 * which stops the rest.
 */
#include "handlers/relayed_upload.h"

#include "http/log_text.h"

#include <spdlog/spdlog.h>

namespace larkhome::server::handlers {
namespace {

constexpr std::size_t kChunkBytes = 128 * 1024;

// The name the desktop stored the file under (the last part of the acknowledged path): it
// differs from the one asked for when that was taken. The asked-for name when none came.
std::string StoredName(const TunnelMessage& ack, const std::string& asked) {
    // Both separators are accepted, as the path comes from the desktop's system: "D:\Pics\a
    // (1).jpg" gives "a (1).jpg". An empty path, or one ending in a separator, falls back to the
    // asked-for name.
    const auto slash = ack.path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? ack.path : ack.path.substr(slash + 1);
    return name.empty() ? asked : name;
}

}  // namespace

asio::awaitable<void> RelayedUpload::Run(TempFile& file, const UploadDescription& upload) {
    bool go_on = co_await SendStart(upload);
    if (go_on) go_on = co_await SendChunks(file);
    if (go_on) go_on = co_await SendEnd(upload);
    if (go_on) co_await ReplyWithAnswer(upload);
}

// Shared by the start and end messages, so the two describe the upload identically.
json::Json RelayedUpload::Describe(const UploadDescription& upload) const {
    json::Json description = json::Json::object();
    description["category"] = upload.category;
    description["file_size"] = upload.size;
    description["filename"] = upload.filename;
    return description;
}

asio::awaitable<bool> RelayedUpload::SendStart(const UploadDescription& upload) {
    TunnelMessage start = exchange_.Message(tunnel_type::kUploadStart);
    start.total_size = upload.size;
    start.payload = Describe(upload);
    const std::string error = co_await exchange_.session().Send(std::move(start));
    if (error.empty()) co_return true;
    co_await ctx_.ReplyError(502, "向 PC 端建立中转连接失败: " + error);
    co_return false;
}

// Offsets count from 0, so the file must stand at its beginning. With full reads, 300000 bytes go
// out as 131072 at 0, 131072 at 131072 and 37856 at 262144.
asio::awaitable<bool> RelayedUpload::SendChunks(TempFile& file) {
    std::int64_t offset = 0;
    for (;;) {
        // Each piece moves into its message, which lets go of it once written to text.
        std::string piece(kChunkBytes, '\0');
        std::size_t n = 0;
        // co_await isn't allowed inside a catch handler, so the text is carried out and the reply
        // is sent after it.
        std::string read_error;
        try {
            n = file.Read(piece.data(), piece.size());
        } catch (const std::exception& e) {
            read_error = e.what();
        }
        if (!read_error.empty()) {
            co_await ctx_.ReplyError(500, "读取本地文件分块出错: " + read_error);
            co_return false;
        }
        // The end of the file. An empty file gets here at once and sends no chunk.
        if (n == 0) co_return true;
        TunnelMessage chunk = exchange_.Message(tunnel_type::kUploadChunk);
        chunk.range_start = offset;
        // Cuts off the unread tail, or a short read would send its zero padding as file content.
        piece.resize(n);
        chunk.data = std::move(piece);
        const std::string error = co_await exchange_.session().Send(std::move(chunk));
        if (!error.empty()) {
            co_await ctx_.ReplyError(502, "向 PC 传输分块失败: " + error);
            co_return false;
        }
        // Counted from n because piece has been moved from by now.
        offset += static_cast<std::int64_t>(n);
    }
}

asio::awaitable<bool> RelayedUpload::SendEnd(const UploadDescription& upload) {
    TunnelMessage end = exchange_.Message(tunnel_type::kUploadEnd);
    end.total_size = upload.size;
    end.payload = Describe(upload);
    const std::string error = co_await exchange_.session().Send(std::move(end));
    if (error.empty()) co_return true;
    co_await ctx_.ReplyError(502, "完成指令发送失败");
    co_return false;
}

asio::awaitable<void> RelayedUpload::ReplyWithAnswer(const UploadDescription& upload) {
    // Waits for a single reply, at most answer_wait_.
    auto answered = co_await exchange_.replies().queue->pop(answer_wait_);
    if (!answered) {
        co_await ctx_.ReplyError(504, "等待电脑端写入确认超时");
        co_return;
    }
    const TunnelMessage* answer = &answered->message;
    if (answer->type == tunnel_type::kUploadError) {
        // The desktop's payload is passed on whole as JSON text, or as nothing when it sent none.
        const std::string raw = answer->payload ? json::dump(*answer->payload) : std::string();
        co_await ctx_.ReplyError(500, "PC 端存储失败: " + raw);
        co_return;
    }
    const std::string stored = StoredName(*answer, upload.filename);
    spdlog::info("🎉 手机端上传完成并已写入 PC: UserID={}, File={}, Size={}", ctx_.user_id,
                 http::LogText(stored), upload.size);
    json::Json reply = json::Json::object();
    reply["category"] = upload.category;
    // The phone is told the stored name, which may differ from the one it sent.
    reply["filename"] = stored;
    reply["message"] = "文件上传成功，已安全中转并存储在电脑专属分类目录中";
    reply["size"] = upload.size;
    co_await ctx_.ReplyJson(200, reply);
}

}  // namespace larkhome::server::handlers
