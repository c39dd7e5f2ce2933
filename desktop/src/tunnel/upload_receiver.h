#pragma once
// Relayed uploads: "upload_start", "upload_chunk" and "upload_end" handled inline by the
// session, one message at a time. The bytes go to a hidden file in the category folder; the
// file gets its final, free name only when the upload ends complete. An upload dropped
// unfinished removes its hidden file.
#include "larkhome/common/tunnel_message.h"
#include "platform/fs.h"
#include "tunnel/out_sender.h"
#include "tunnel/tunnel_state.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace larkhome {
class SandboxManager;
}

namespace larkhome::tunnel {

class UploadReceiver {
public:
    // The sandbox, counter and slot outlive the receiver.
    UploadReceiver(SandboxManager& sandbox, OutSender sender, UploadCounter& counter,
                   LastUploadSlot& last_upload)
        : sandbox_(sandbox), sender_(std::move(sender)), counter_(counter),
          last_upload_(last_upload) {}
    ~UploadReceiver() { clear(); }
    UploadReceiver(const UploadReceiver&) = delete;
    UploadReceiver& operator=(const UploadReceiver&) = delete;

    // Creates the hidden file; answers "upload_error" when it cannot. A repeated id replaces
    // the earlier upload, whose partial file is removed.
    void start(const TunnelMessage& message);
    // Appends the bytes; a failed write is remembered and answered at the end.
    void chunk(const TunnelMessage& message);
    // Checks the size, gives the file its final name and answers "upload_ack" (or
    // "upload_error", the partial file removed first). An unknown id gets no answer.
    void end(const TunnelMessage& message);
    // Drops every unfinished upload with its hidden file.
    void clear() { uploads_.clear(); }

private:
    struct Active {
        std::filesystem::path path;  // the hidden file being written
        std::string category;
        std::string filename;
        std::uint64_t received = 0;
        std::int64_t total_size = 0;
        std::string write_error;  // the first failed write, when any
        platform::UniqueFd file;
        bool keep = false;

        Active() = default;
        Active(Active&& other) noexcept { *this = std::move(other); }
        Active& operator=(Active&& other) noexcept;
        ~Active() { discard(); }
        void discard();  // closes and removes the hidden file
    };

    // The final path of a complete upload, or the text of the failure.
    Result<std::filesystem::path> store(Active& upload, std::int64_t expected);
    void fail(Active& upload, const std::string& request_id, const std::string& text) const;
    void acknowledge(const std::string& request_id, const std::filesystem::path& path,
                     std::uint64_t bytes);

    SandboxManager& sandbox_;
    OutSender sender_;
    UploadCounter& counter_;
    LastUploadSlot& last_upload_;
    std::unordered_map<std::string, Active> uploads_;
};

}  // namespace larkhome::tunnel
