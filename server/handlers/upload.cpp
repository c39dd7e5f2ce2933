// Relayed uploads: the phone's multipart form is streamed into a private
// temporary file, then relayed to a connected desktop of the account
// (RelayedUpload), and the desktop's answer becomes the reply.
#include "handlers/multipart_stream.h"
#include "handlers/relay_common.h"
#include "handlers/relay_parts.h"
#include "handlers/relayed_upload.h"
#include "handlers/temp_file.h"
#include "relay.h"

#include <ctime>
#include <vector>

namespace larkhome::server::handlers {
namespace {

constexpr std::size_t kFieldLimit = 1024 * 1024;  // a text field of the form

struct ReceivedForm {
    bool has_file = false;
    std::string filename;  // as the part gave it
    std::optional<std::string> category;
};

// Reads the whole form: the first file part named "file" into `file`, the text
// field "category"; every other part is skipped.
asio::awaitable<ReceivedForm> ReceiveForm(RequestContext& ctx, TempFile& file) {
    const std::string boundary = MultipartBoundary(ctx.header("Content-Type"));
    // Buffers are held only while bytes are there: a phone that stops sending costs little.
    MultipartReader reader([&ctx](std::span<char> buf) { return ctx.ReadBodySome(buf); }, boundary,
                           [&ctx] { return ctx.WaitBodyReadable(); });
    ReceivedForm form;
    for (;;) {
        std::optional<MultipartPart> part = co_await reader.NextPart();
        if (!part) break;
        if (part->name == "file" && part->filename && !part->filename->empty() && !form.has_file) {
            form.has_file = true;
            form.filename = *part->filename;
            for (;;) {
                const std::string_view piece = co_await reader.ReadPiece();
                if (piece.empty()) break;
                file.Write(piece.data(), piece.size());
            }
        } else if (part->name == "category" && !part->filename && !form.category) {
            std::string value;
            for (;;) {
                const std::string_view piece = co_await reader.ReadPiece();
                if (piece.empty()) break;
                if (value.size() + piece.size() > kFieldLimit)
                    throw MultipartError("multipart: message too large");
                value.append(piece);
            }
            form.category = std::move(value);
        }
    }
    // The body goes on to its very end (a chunked body's trailer included),
    // so a malformed end is refused, not passed over.
    std::size_t epilogue = 0;
    std::string rest(4096, '\0');  // made only now: a waiting upload holds no buffer
    for (std::size_t n; (n = co_await ctx.ReadBodySome(std::span<char>(rest.data(), rest.size()))) > 0;) {
        epilogue += n;
        if (epilogue > kFieldLimit) throw MultipartError("multipart: message too large");
    }
    co_return form;
}

// Receives the form into a fresh temporary file; answers the phone itself (or
// closes a broken connection) and gives nullopt when the upload cannot go on.
asio::awaitable<std::optional<ReceivedForm>> ReceiveUpload(RequestContext& ctx,
                                                           std::optional<TempFile>& file) {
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
    } else if (!form_error.empty()) {
        co_await ctx.ReplyError(400, "请选择要上传的文件: " + form_error);
    } else if (!file_error.empty()) {
        co_await ctx.ReplyError(500, "打开上传文件失败: " + file_error);
    } else if (!form.has_file) {
        co_await ctx.ReplyError(400, "请选择要上传的文件: http: no such file");
    } else {
        co_return form;
    }
    co_return std::nullopt;
}

constexpr std::string_view kDesktopOffline =
    "您的 PC 电脑当前未在线，无法中转存储文件，请先确保电脑端处于运行状态";

UploadDescription Describe(RequestContext& ctx, const ReceivedForm& form, std::uint64_t size) {
    UploadDescription upload;
    upload.filename = UploadBaseName(form.filename);
    if (upload.filename.empty()) upload.filename = "upload_" + std::to_string(std::time(nullptr));
    upload.category = form.category.value_or("");
    if (upload.category.empty() && ctx.has_query("category")) upload.category = ctx.query("category");
    if (upload.category.empty()) upload.category = UploadCategory(upload.filename);
    upload.size = static_cast<std::int64_t>(size);
    return upload;
}

}  // namespace

asio::awaitable<void> UploadResource(RequestContext& ctx) {
    Relay& relay = ctx.relay();
    // No desktop, no upload: the phone hears it before it sends the body (which
    // is left unread; the answer closes the connection), and the relay never
    // stores a file nobody can take.
    if (!co_await ReachDesktop(ctx, "", kDesktopOffline)) co_return;
    std::optional<TempFile> file;
    std::optional<ReceivedForm> form = co_await ReceiveUpload(ctx, file);
    if (!form) co_return;
    const UploadDescription upload = Describe(ctx, *form, file->size());

    // The desktop may have left while the body arrived.
    auto session = co_await ReachDesktop(ctx, "", kDesktopOffline);
    if (!session) co_return;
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
    RelayedUpload relayed(ctx, std::move(session), relay.timings().upload_answer);
    co_await relayed.Run(*file, upload);
}

}  // namespace larkhome::server::handlers
