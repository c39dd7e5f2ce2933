#pragma once
// Relayed uploads: "upload_start", "upload_chunk" and "upload_end" handled inline by the
// session, one message at a time. The bytes go to a hidden file in the category folder; the
// file gets its final, free name only when the upload ends complete. An upload dropped
// unfinished removes its hidden file. At most kMaxUploads are in progress per session, each
// holding one open file; more are refused as busy before anything is written, unless one in
// progress has fallen behind the least rate and gives its place up.
#include "larkhome/common/tunnel_message.h"
#include "platform/fs.h"
#include "tunnel/out_sender.h"
#include "tunnel/tunnel_state.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace larkhome {
class SandboxManager;
}

namespace larkhome::tunnel {

// Uploads in progress per session.
inline constexpr std::size_t kMaxUploads = 16;
// Longest name an upload is stored under: the file system's 255 bytes less the room for the
// "_9999" a taken name gets.
inline constexpr std::size_t kUploadNameBytes = 250;

// The name an upload asks for, made fit to store: its last path component, each control
// character (C1 ones too) replaced by "_", and a name longer than kUploadNameBytes cut at a
// character boundary, its extension kept. A name that is not UTF-8 is left to the sandbox
// (which refuses it).
std::string upload_file_name(std::string_view requested);

class UploadReceiver {
public:
    // The sandbox, counter and slot outlive the receiver; `timings` gives the least rate.
    UploadReceiver(SandboxManager& sandbox, OutSender sender, UploadCounter& counter,
                   LastUploadSlot& last_upload, const TunnelTimings& timings)
        : sandbox_(sandbox),
          sender_(std::move(sender)),
          counter_(counter),
          last_upload_(last_upload),
          window_(timings.upload_window),
          min_rate_(std::max<std::uint64_t>(timings.upload_min_rate, 1)) {}
    ~UploadReceiver() { clear(); }
    UploadReceiver(const UploadReceiver&) = delete;
    UploadReceiver& operator=(const UploadReceiver&) = delete;

    // Creates the hidden file; answers "upload_error" when it cannot, or when kMaxUploads are
    // in progress already and none of them is behind the least rate (else the one furthest
    // behind is dropped, and answered "upload_error"). A repeated id replaces the earlier
    // upload, whose partial file is removed.
    void start(const TunnelMessage& message);
    // Appends the bytes; a failed write is remembered and answered at the end.
    void chunk(const TunnelMessage& message);
    // Checks the size, gives the file its final, free name and answers "upload_ack" with that
    // path (or "upload_error", the partial file removed first). An unknown id gets no answer.
    void end(const TunnelMessage& message);
    // Drops every unfinished upload with its hidden file.
    void clear() { uploads_.clear(); }
    std::size_t in_progress() const { return uploads_.size(); }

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
        // The bytes so far pay for the least rate up to here: past it, the upload is behind.
        std::chrono::steady_clock::time_point paid_until;

        Active() = default;
        Active(Active&& other) noexcept { *this = std::move(other); }
        Active& operator=(Active&& other) noexcept;
        ~Active() { discard(); }
        void discard();  // closes and removes the hidden file
    };

    // Room for one more upload: true when there is, after dropping the one furthest behind.
    bool make_room();
    // Counts `bytes` received now towards the least rate.
    void credit(Active& upload, std::uint64_t bytes) const;
    // The final path of a complete upload, or the text of the failure.
    Result<std::filesystem::path> store(Active& upload, std::int64_t expected);
    void fail(Active& upload, const std::string& request_id, const std::string& text) const;
    void acknowledge(const std::string& request_id, const std::filesystem::path& path, std::uint64_t bytes);

    SandboxManager& sandbox_;
    OutSender sender_;
    UploadCounter& counter_;
    LastUploadSlot& last_upload_;
    std::chrono::milliseconds window_;
    std::uint64_t min_rate_;  // bytes a second
    std::unordered_map<std::string, Active> uploads_;
};

}  // namespace larkhome::tunnel
