#include "tunnel/upload_receiver.h"

#include "larkhome/common/log.h"
#include "larkhome/common/random.h"
#include "larkhome/common/utf8.h"
#include "sandbox.h"
#include "tunnel/replies.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace larkhome::tunnel {

namespace {

namespace fs = std::filesystem;

// ".larkhome-upload-<16 hex>.part": the scanner skips names that begin with ".".
std::string hidden_upload_name() { return ".larkhome-upload-" + random_hex(8) + ".part"; }

// The length of the longest start of `text` within `bytes` that ends on a character boundary.
std::size_t fit_utf8(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text.size();
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return bytes;
}

}  // namespace

std::string upload_file_name(std::string_view requested) {
    std::string name;
    name.reserve(requested.size());
    for (std::size_t i = 0; i < requested.size();) {
        if (const std::size_t control = utf8::control_length(requested.substr(i))) {
            name += '_';  // one per character, C1 ones included
            i += control;
        } else {
            name += requested[i] == '\\' ? '/' : requested[i];
            ++i;
        }
    }
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (name.size() <= kUploadNameBytes || !utf8::is_valid(name)) return name;
    // The extension as the sandbox splits names: after the last dot, unless that dot leads.
    const auto dot = name.find_last_of('.');
    std::string extension;
    if (dot != std::string::npos && dot > 0 && name.size() - dot < kUploadNameBytes)
        extension = name.substr(dot);
    std::string_view stem(name.data(), name.size() - extension.size());
    stem = stem.substr(0, fit_utf8(stem, kUploadNameBytes - extension.size()));
    if (stem.empty()) return name.substr(0, fit_utf8(name, kUploadNameBytes));  // no room for both
    return std::string(stem) + extension;
}

UploadReceiver::Active& UploadReceiver::Active::operator=(Active&& other) noexcept {
    if (this != &other) {
        discard();
        paid_until = other.paid_until;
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

bool UploadReceiver::make_room() {
    if (uploads_.size() < kMaxUploads) return true;
    const auto slowest = std::min_element(uploads_.begin(), uploads_.end(), [](const auto& a, const auto& b) {
        return a.second.paid_until < b.second.paid_until;
    });
    if (slowest->second.paid_until >= std::chrono::steady_clock::now()) return false;
    // The relay hears of it now rather than waiting out its own limit.
    fail(slowest->second, slowest->first,
         "上传过慢已中止：低于每秒 " + std::to_string(min_rate_) + " 字节，位置已让给新的上传");
    uploads_.erase(slowest);
    return true;
}

void UploadReceiver::credit(Active& upload, std::uint64_t bytes) const {
    // A burst banks at most one window ahead, so it cannot buy a long trickle after it.
    using std::chrono::steady_clock;
    const auto now = steady_clock::now();
    const auto paid = std::chrono::duration_cast<steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(min_rate_)));
    upload.paid_until = std::min(std::max(upload.paid_until, now) + paid, now + window_);
}

void UploadReceiver::start(const TunnelMessage& message) {
    const std::string category = payload_text(message, "category", "file");
    const std::string filename = upload_file_name(payload_text(message, "filename", "upload.bin"));
    auto refuse = [&](const std::string& text) {
        TunnelMessage error = reply(tunnel_type::kUploadError, message.request_id);
        error.payload = error_payload(text);
        sender_.send(std::move(error));
    };
    // A repeated id takes the place of the upload it replaces.
    if (!uploads_.contains(message.request_id) && !make_room()) {
        logger()->warn("⚠️ 同时进行的手机上传已达 {} 个，拒绝: {}", kMaxUploads, log_text(filename));
        refuse("电脑端正忙：同时进行的上传已达 " + std::to_string(kMaxUploads) + " 个，请稍后重试");
        return;
    }
    auto created = sandbox_.safe_create_sandbox_file(category, hidden_upload_name());
    if (!created) {
        logger()->warn("❌ 沙箱创建上传文件失败: {}", log_text(created.error()));
        refuse(created.error());
        return;
    }
    // The name it is stored under is chosen at the end, when the upload is complete.
    logger()->info("📥 开始接收手机中转上传: [{}] {} -> {} ({} 字节)", log_text(category), log_text(filename),
                   log_text(created->path.parent_path().string()), message.total_size);
    Active upload;
    upload.path = created->path;
    upload.category = category;
    upload.filename = filename;
    upload.total_size = message.total_size;
    upload.file = std::move(created->file);
    upload.paid_until = std::chrono::steady_clock::now() + window_;  // the grace to get going
    uploads_[message.request_id] = std::move(upload);
}

void UploadReceiver::chunk(const TunnelMessage& message) {
    auto it = uploads_.find(message.request_id);
    if (it == uploads_.end() || !message.data) return;
    Active& upload = it->second;
    credit(upload, message.data->size());
    if (!upload.write_error.empty()) return;  // already failed; answered at the end
    std::error_code ec;
    if (platform::write_all(upload.file.get(), *message.data, ec)) {
        upload.received += message.data->size();
    } else {
        upload.write_error = platform::error_text(ec);
        logger()->warn("❌ 写入上传文件失败 ({}): {}", log_text(upload.path.string()), upload.write_error);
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

void UploadReceiver::fail(Active& upload, const std::string& request_id, const std::string& text) const {
    logger()->warn("❌ 手机上传未能保存: {}", log_text(text));
    upload.discard();  // the partial file goes before the relay hears of it
    TunnelMessage error = reply(tunnel_type::kUploadError, request_id);
    error.payload = error_payload(text);
    sender_.send(std::move(error));
}

void UploadReceiver::acknowledge(const std::string& request_id, const fs::path& path, std::uint64_t bytes) {
    const std::string path_text = utf8::lossy(path.string());
    logger()->info("🎉 手机上传已落盘到沙箱: {} ({} 字节)", log_text(path_text), bytes);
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
