#pragma once
// Handlers of relayed requests: streams and lyrics (tasks on the workers) and uploads (called
// inline by the session, one message at a time).
#include "larkhome/common/tunnel_message.h"
#include "platform/fs.h"
#include "tunnel/session.h"

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

namespace larkhome::tunnel {

// Serves one "stream_request": sandbox check, open, range clamping, chunks of at most 64 KiB
// read on the blocking pool, then "stream_end" (or "stream_error").
asio::awaitable<void> handle_stream_request(TunnelMessage request,
                                            std::shared_ptr<SandboxManager> sandbox,
                                            OutSender sender,
                                            std::shared_ptr<StreamControl> control,
                                            asio::any_io_executor blocking);

// Serves one "lyric_request" with one "lyric_response".
asio::awaitable<void> handle_lyric_request(TunnelMessage request,
                                           std::shared_ptr<SandboxManager> sandbox,
                                           OutSender sender, asio::any_io_executor blocking);

// One relayed upload in progress. The bytes go to a hidden file in the category folder; the
// file gets its final, free name only when the upload ends complete. An upload that is
// dropped unfinished removes its hidden file.
struct ActiveUpload {
    std::filesystem::path path;  // the hidden file being written
    std::string category;
    std::string filename;
    std::uint64_t received = 0;
    std::int64_t total_size = 0;
    std::string write_error;  // the first failed write, when any
    platform::UniqueFd file;
    bool keep = false;
    const SandboxManager* sandbox = nullptr;  // outlives the session

    ActiveUpload() = default;
    ActiveUpload(ActiveUpload&& other) noexcept { *this = std::move(other); }
    ActiveUpload& operator=(ActiveUpload&& other) noexcept;
    ~ActiveUpload();
    void discard();  // closes and removes the hidden file
};
using UploadTable = std::unordered_map<std::string, ActiveUpload>;

void handle_upload_start(const TunnelMessage& message, SandboxManager& sandbox,
                         const OutSender& sender, UploadTable& uploads);
void handle_upload_chunk(const TunnelMessage& message, UploadTable& uploads);
void handle_upload_end(const TunnelMessage& message, const OutSender& sender, UploadTable& uploads,
                       UploadCounter& upload_counter, LastUploadSlot& last_upload);

}  // namespace larkhome::tunnel
