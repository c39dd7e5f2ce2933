#pragma once
// A streaming reader of multipart/form-data bodies: parts are read piece by
// piece from the request body, so a file part of any size passes through a
// small buffer and is never held whole in memory.
#include "larkhome/common/asio.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace larkhome::server::handlers {

// Malformed body; what() is the reason shown after "请选择要上传的文件: ".
struct MultipartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The boundary of a "multipart/form-data" Content-Type. Throws MultipartError
// ("request Content-Type isn't multipart/form-data" or
// "no multipart boundary param in Content-Type").
std::string MultipartBoundary(std::string_view content_type);

struct MultipartPart {
    std::string name;                     // form field name
    std::optional<std::string> filename;  // present for file parts
    std::string content_type;
};

class MultipartReader {
public:
    // Reads up to span.size() body bytes; 0 at the end of the body.
    using Source = std::function<asio::awaitable<std::size_t>(std::span<char>)>;
    // Waits until the source has bytes to give, throwing like the source; the
    // reader holds no read buffer meanwhile, so a body that stalls costs only
    // the few bytes not yet taken.
    using Ready = std::function<asio::awaitable<void>()>;

    MultipartReader(Source source, const std::string& boundary, Ready ready = {});

    // Moves to the next part (skipping what is left of the current one) and
    // returns its headers; nullopt after the closing delimiter.
    asio::awaitable<std::optional<MultipartPart>> NextPart();

    // Content of the current part, at most `most` bytes, inside the reader's
    // buffer (valid until the next call); empty at the part's end.
    asio::awaitable<std::string_view> ReadPiece(std::size_t most = static_cast<std::size_t>(-1));
    // Copies content of the current part into `out`; 0 at its end.
    asio::awaitable<std::size_t> Read(std::span<char> out);

private:
    asio::awaitable<bool> Fill();  // false at the end of the body
    asio::awaitable<void> Need(std::size_t bytes);

    Source source_;
    Ready ready_;
    std::string delimiter_;  // "\r\n--" + boundary
    std::string buffer_;
    std::size_t pos_ = 0;  // start of unread data in buffer_
    bool eof_ = false;
    enum class State { kStart, kInPart, kPartEnded, kDone } state_ = State::kStart;
};

}  // namespace larkhome::server::handlers
