#pragma once
// One relayed upload: a received file goes to the desktop as "upload_start",
// chunks of 128 KiB and "upload_end", and the desktop's answer becomes the
// phone's reply.
#include "handlers/relay_common.h"
#include "handlers/temp_file.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace larkhome::server::handlers {

// What the desktop is told about the file.
struct UploadDescription {
    std::string filename;  // a base name
    std::string category;  // "image", "audio", "video", "file" or the phone's own
    std::int64_t size = 0;
};

class RelayedUpload {
public:
    // `answer_wait`: how long the desktop may take to answer after the end.
    RelayedUpload(RequestContext& ctx, std::shared_ptr<tunnel::ClientSession> session,
                  std::chrono::milliseconds answer_wait)
        : ctx_(ctx), exchange_(std::move(session)), answer_wait_(answer_wait) {}

    // Sends the file (read from its start) and answers the phone in every case.
    asio::awaitable<void> Run(TempFile& file, const UploadDescription& upload);

private:
    // Each answers the phone itself and returns false when the relay cannot go on.
    asio::awaitable<bool> SendStart(const UploadDescription& upload);
    asio::awaitable<bool> SendChunks(TempFile& file);
    asio::awaitable<bool> SendEnd(const UploadDescription& upload);
    asio::awaitable<void> ReplyWithAnswer(const UploadDescription& upload);
    [[nodiscard]] json::Json Describe(const UploadDescription& upload) const;

    RequestContext& ctx_;
    RelayExchange exchange_;
    const std::chrono::milliseconds answer_wait_;
};

}  // namespace larkhome::server::handlers
