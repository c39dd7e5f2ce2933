// Relayed uploads: the phone's multipart form is streamed into a private
// temporary file, then relayed to a connected desktop of the account in
// chunks of 128 KiB, and the desktop's answer becomes the reply.
#include "handlers/multipart_stream.h"
#include "handlers/relay_common.h"
#include "handlers/relay_parts.h"
#include "http/log_text.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace larkhome::server::handlers {
namespace {

constexpr std::size_t kChunkBytes = 128 * 1024;
constexpr std::size_t kFieldLimit = 1024 * 1024;  // a text field of the form

// A temporary file with mode 0600, removed from the folder at once: it lives
// only as long as its descriptor.
class TempFile {
public:
    TempFile() {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec);
        std::string pattern = (ec ? std::string("/tmp") : dir.string()) + "/larkhome-upload-XXXXXX";
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);  // mkostemp creates with 0600
        if (fd_ < 0) throw std::runtime_error(std::string("创建临时文件失败: ") + std::strerror(errno));
        ::unlink(pattern.c_str());
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void Write(const char* data, std::size_t size) {
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error(std::string("写入临时文件失败: ") + std::strerror(errno));
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            size_ += static_cast<std::uint64_t>(n);
        }
    }
    void Rewind() {
        if (::lseek(fd_, 0, SEEK_SET) < 0) throw std::runtime_error(std::strerror(errno));
    }
    // Reads up to size bytes; 0 at the end; throws on a read failure.
    std::size_t Read(char* out, std::size_t size) {
        for (;;) {
            ssize_t n = ::read(fd_, out, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw std::runtime_error(std::strerror(errno));
        }
    }
    std::uint64_t size() const { return size_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct ReceivedForm {
    bool has_file = false;
    std::string filename;  // as the part gave it
    std::optional<std::string> category;
};

// Reads the whole form: the first file part named "file" into `file`, the text
// field "category"; every other part is skipped.
asio::awaitable<ReceivedForm> ReceiveForm(RequestContext& ctx, TempFile& file) {
    const std::string boundary = MultipartBoundary(ctx.header("Content-Type"));
    MultipartReader reader([&ctx](std::span<char> buf) { return ctx.ReadBodySome(buf); }, boundary);
    ReceivedForm form;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        std::optional<MultipartPart> part = co_await reader.NextPart();
        if (!part) break;
        if (part->name == "file" && part->filename && !part->filename->empty() && !form.has_file) {
            form.has_file = true;
            form.filename = *part->filename;
            for (;;) {
                std::size_t n = co_await reader.Read(std::span<char>(chunk.data(), chunk.size()));
                if (n == 0) break;
                file.Write(chunk.data(), n);
            }
        } else if (part->name == "category" && !part->filename && !form.category) {
            std::string value;
            for (;;) {
                std::size_t n = co_await reader.Read(std::span<char>(chunk.data(), chunk.size()));
                if (n == 0) break;
                if (value.size() + n > kFieldLimit) throw MultipartError("multipart: message too large");
                value.append(chunk.data(), n);
            }
            form.category = std::move(value);
        }
    }
    co_return form;
}

}  // namespace

asio::awaitable<void> UploadResource(RequestContext& ctx) {
    std::optional<TempFile> file;
    ReceivedForm form;
    std::string form_error;
    bool broken = false;
    std::string file_error;
    try {
        file.emplace();
        form = co_await ReceiveForm(ctx, *file);
    } catch (const MultipartError& e) {
        form_error = e.what();
    } catch (const boost::system::system_error&) {
        broken = true;  // the phone's connection broke while sending: nobody is left to answer
    } catch (const std::exception& e) {
        file_error = e.what();
    }
    if (broken) {
        ctx.set_broken();
        co_return;
    }
    if (!form_error.empty()) {
        co_await ctx.ReplyError(400, "请选择要上传的文件: " + form_error);
        co_return;
    }
    if (!file_error.empty()) {
        co_await ctx.ReplyError(500, "打开上传文件失败: " + file_error);
        co_return;
    }
    if (!form.has_file) {
        co_await ctx.ReplyError(400, "请选择要上传的文件: http: no such file");
        co_return;
    }

    std::string filename = UploadBaseName(form.filename);
    if (filename.empty()) filename = "upload_" + std::to_string(std::time(nullptr));
    std::string category = form.category.value_or("");
    if (category.empty() && ctx.has_query("category")) category = ctx.query("category");
    if (category.empty()) category = UploadCategory(filename);

    auto lookup = tunnel::GlobalBroker().GetSession(ctx.user_id, "");
    if (!lookup.session) {
        co_await ctx.ReplyError(503, "您的 PC 电脑当前未在线，无法中转存储文件，请先确保电脑端处于运行状态");
        co_return;
    }
    std::string rewind_error;
    try {
        file->Rewind();
    } catch (const std::exception& e) {
        rewind_error = e.what();
    }
    if (!rewind_error.empty()) {
        co_await ctx.ReplyError(500, "打开上传文件失败: " + rewind_error);
        co_return;
    }
    const std::int64_t size = static_cast<std::int64_t>(file->size());

    RelayExchange exchange(lookup.session);
    json::Json description = json::Json::object();
    description["category"] = category;
    description["file_size"] = size;
    description["filename"] = filename;

    TunnelMessage start = exchange.Message(tunnel_type::kUploadStart);
    start.total_size = size;
    start.payload = description;
    const std::string start_error = co_await exchange.session().Send(std::move(start));
    if (!start_error.empty()) {
        co_await ctx.ReplyError(502, "向 PC 端建立中转连接失败: " + start_error);
        co_return;
    }

    std::string piece(kChunkBytes, '\0');
    std::int64_t offset = 0;
    for (;;) {
        std::size_t n = 0;
        std::string read_error;
        try {
            n = file->Read(piece.data(), piece.size());
        } catch (const std::exception& e) {
            read_error = e.what();
        }
        if (!read_error.empty()) {
            co_await ctx.ReplyError(500, "读取本地文件分块出错: " + read_error);
            co_return;
        }
        if (n == 0) break;
        TunnelMessage chunk = exchange.Message(tunnel_type::kUploadChunk);
        chunk.range_start = offset;
        chunk.data = piece.substr(0, n);
        const std::string chunk_error = co_await exchange.session().Send(std::move(chunk));
    if (!chunk_error.empty()) {
            co_await ctx.ReplyError(502, "向 PC 传输分块失败: " + chunk_error);
            co_return;
        }
        offset += static_cast<std::int64_t>(n);
    }

    TunnelMessage end = exchange.Message(tunnel_type::kUploadEnd);
    end.total_size = size;
    end.payload = description;
    const std::string end_error = co_await exchange.session().Send(std::move(end));
    if (!end_error.empty()) {
        co_await ctx.ReplyError(502, "完成指令发送失败");
        co_return;
    }

    auto answer = co_await exchange.replies().queue->pop(tunnel::Timings().upload_answer);
    if (!answer) {
        co_await ctx.ReplyError(504, "等待电脑端写入确认超时");
        co_return;
    }
    if (answer->type == tunnel_type::kUploadError) {
        const std::string raw = answer->payload ? json::dump(*answer->payload) : std::string();
        co_await ctx.ReplyError(500, "PC 端存储失败: " + raw);
        co_return;
    }
    spdlog::info("🎉 手机端上传完成并已写入 PC: UserID={}, File={}, Size={}", ctx.user_id, http::LogText(filename),
                 size);
    json::Json reply = json::Json::object();
    reply["category"] = category;
    reply["filename"] = filename;
    reply["message"] = "文件上传成功，已安全中转并存储在电脑专属分类目录中";
    reply["size"] = size;
    co_await ctx.ReplyJson(200, reply);
}

}  // namespace larkhome::server::handlers
