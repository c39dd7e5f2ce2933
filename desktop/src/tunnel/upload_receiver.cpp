#include "tunnel/upload_receiver.h"

#include "larkhome/common/log.h"
#include "larkhome/common/random.h"
#include "larkhome/common/utf8.h"
#include "sandbox.h"
#include "tunnel/replies.h"

#include <openssl/rand.h>

#include <cerrno>

#include <unistd.h>

namespace larkhome::tunnel {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() {
    static auto log = larkhome::log::target("larkhome_tovu::tunnel");
    return log;
}

// ".larkhome-upload-<16 hex>.part": the scanner skips names that begin with ".".
std::string hidden_upload_name() {
    return ".larkhome-upload-" + random_hex(8) + ".part";
}

}  // namespace

UploadReceiver::Active& UploadReceiver::Active::operator=(Active&& other) noexcept {
    if (this != &other) {
        discard();
        path = std::move(other.path);
        category = std::move(other.category);
        filename = std::move(other.filename);
        received = other.received;
        total_size = other.total_size;
        write_error = std::move(other.write_error);
        file = std::move(other.file);
        keep = other.keep;
        other.keep = true;  // the moved-from entry owns nothing
        other.path.clear();
    }
    return *this;
}

void UploadReceiver::Active::discard() {
    file.reset();
    if (!keep && !path.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    path.clear();
}

void UploadReceiver::start(const TunnelMessage& message) {
    const std::string category = payload_text(message, "category", "file");
    const std::string filename = payload_text(message, "filename", "upload.bin");
    auto created = sandbox_.safe_create_sandbox_file(category, hidden_upload_name());
    if (!created) {
        logger()->warn("❌ 沙箱创建上传文件失败: {}", created.error());
        TunnelMessage error = reply(tunnel_type::kUploadError, message.request_id);
        error.payload = error_payload(created.error());
        sender_.send(std::move(error));
        return;
    }
    logger()->info("📥 开始接收手机中转上传: [{}] -> {} ({} 字节)", utf8::lossy(category),
                   utf8::lossy((created->path.parent_path() / filename).string()),
                   message.total_size);
    Active upload;
    upload.path = created->path;
    upload.category = category;
    upload.filename = filename;
    upload.total_size = message.total_size;
    upload.file = std::move(created->file);
    uploads_[message.request_id] = std::move(upload);
}

void UploadReceiver::chunk(const TunnelMessage& message) {
    auto it = uploads_.find(message.request_id);
    if (it == uploads_.end() || !message.data) return;
    Active& upload = it->second;
    if (!upload.write_error.empty()) return;  // already failed; answered at the end
    std::error_code ec;
    if (platform::write_all(upload.file.get(), *message.data, ec)) {
        upload.received += message.data->size();
    } else {
        upload.write_error = platform::error_text(ec);
        logger()->warn("❌ 写入上传文件失败 ({}): {}", utf8::lossy(upload.path.string()),
                       upload.write_error);
    }
}

void UploadReceiver::end(const TunnelMessage& message) {
    auto node = uploads_.extract(message.request_id);
    if (node.empty()) return;
    Active& upload = node.mapped();
    const std::int64_t expected = message.total_size > 0 ? message.total_size : upload.total_size;
    auto stored = store(upload, expected);
    if (!stored) return fail(upload, message.request_id, stored.error());
    acknowledge(message.request_id, *stored, upload.received);
}

Result<fs::path> UploadReceiver::store(Active& upload, std::int64_t expected) {
    if (!upload.write_error.empty()) return Error{"写入上传文件失败: " + upload.write_error};
    if (expected > 0 && static_cast<std::uint64_t>(expected) != upload.received) {
        return Error{"上传文件不完整: 收到 " + std::to_string(upload.received) + " 字节，应为 " +
                     std::to_string(expected) + " 字节"};
    }
    if (::fdatasync(upload.file.get()) != 0 && errno != EINVAL)
        return Error{"写入上传文件失败: " + platform::errno_text(errno)};
    upload.file.reset();

    // The final name: the sandbox reserves a free one (created empty), the bytes move over it.
    auto final_file = sandbox_.safe_create_sandbox_file(upload.category, upload.filename);
    if (!final_file) return Error{final_file.error()};
    final_file->file.reset();
    if (final_file->path.parent_path() != upload.path.parent_path() ||
        ::rename(upload.path.c_str(), final_file->path.c_str()) != 0) {
        const int err = errno;
        std::error_code ec;
        fs::remove(final_file->path, ec);
        return Error{"保存上传文件失败: " + platform::errno_text(err)};
    }
    upload.keep = true;
    return final_file->path;
}

void UploadReceiver::fail(Active& upload, const std::string& request_id,
                          const std::string& text) const {
    logger()->warn("❌ 手机上传未能保存: {}", text);
    upload.discard();  // the partial file goes before the relay hears of it
    TunnelMessage error = reply(tunnel_type::kUploadError, request_id);
    error.payload = error_payload(text);
    sender_.send(std::move(error));
}

void UploadReceiver::acknowledge(const std::string& request_id, const fs::path& path,
                                 std::uint64_t bytes) {
    const std::string path_text = utf8::lossy(path.string());
    logger()->info("🎉 手机上传已落盘到沙箱: {} ({} 字节)", path_text, bytes);
    // Published before the relay hears of it: whoever sees the ack sees the upload counted.
    {
        std::lock_guard lock(last_upload_.mutex);
        last_upload_.path = path_text;
    }
    counter_.fetch_add(1);
    TunnelMessage ack = reply(tunnel_type::kUploadAck, request_id);
    ack.path = path_text;
    sender_.send(std::move(ack));
}

}  // namespace larkhome::tunnel
