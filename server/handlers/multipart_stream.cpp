/*
 * Splits a multipart/form-data body into parts while it arrives, without holding the whole body in
 * memory. NextPart reads up to a part's data and returns what its headers say; ReadPiece or Read
 * then hands out the data until an empty result marks the part's end. They share buffer_, whose
 * bytes before pos_ are used up, and state_, which tells what the next bytes are. Fill alone reads
 * the source and moves the buffer, so offsets and views taken before it are void afterwards.
 */
#include "handlers/multipart_stream.h"

#include "larkhome/common/text.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace larkhome::server::handlers {
namespace {

// One read of the connection delivers at most its own buffer's 16 KiB.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kHeaderLimit = 16 * 1024;

std::string Lower(std::string_view text) { return text::ascii_lower(text); }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int HexValue(char c) { return text::hex_value(c); }

// "type/subtype; a=b; c=\"d\"" into the lower-cased media type and the
// parameters (names lower-cased). filename*/name* in RFC 5987 form are decoded
// when they are UTF-8.
struct MediaType {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
    // Names are stored in lower case, so ask in lower case; of repeated names the first is
    // returned.
    [[nodiscard]] const std::string* param(std::string_view name) const {
        for (const auto& [k, v] : params)
            if (k == name) return &v;
        return nullptr;
    }
};

MediaType ParseMediaType(std::string_view text) {
    MediaType mt;
    auto semi = text.find(';');
    mt.type = Lower(Trim(text.substr(0, semi)));
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    while (!rest.empty()) {
        rest = Trim(rest);
        if (rest.empty()) break;
        if (rest.front() == ';') {
            rest.remove_prefix(1);
            continue;
        }
        auto eq = rest.find('=');
        if (eq == std::string_view::npos) break;
        std::string name = Lower(Trim(rest.substr(0, eq)));
        rest.remove_prefix(eq + 1);
        rest = Trim(rest);
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            // A semicolon inside quotes belongs to the value, so the closing quote is looked for,
            // not the next separator. A backslash makes the next character literal: "a\"b" gives
            // a"b. Without a closing quote the value runs to the end, and the min below keeps the
            // removal in range.
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value.push_back(rest[i]);
            }
            rest.remove_prefix(std::min(rest.size(), i + 1));
        } else {
            auto end = rest.find(';');
            value = std::string(Trim(rest.substr(0, end)));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        }
        if (!name.empty() && name.back() == '*') {
            // charset'language'percent-encoded
            name.pop_back();
            auto q1 = value.find('\'');
            auto q2 = q1 == std::string::npos ? std::string::npos : value.find('\'', q1 + 1);
            // For UTF-8''%41.txt q1 is 5 and q2 is 6, so decoding starts at 7 and gives A.txt.
            // Another charset or a bad escape drops this form only; a plain one, if given, still
            // counts.
            if (q2 == std::string::npos || Lower(value.substr(0, q1)) != "utf-8") continue;
            std::string decoded;
            bool ok = true;
            for (std::size_t i = q2 + 1; i < value.size(); ++i) {
                if (value[i] == '%') {
                    int hi = i + 2 < value.size() ? HexValue(value[i + 1]) : -1;
                    int lo = i + 2 < value.size() ? HexValue(value[i + 2]) : -1;
                    if (hi < 0 || lo < 0) {
                        ok = false;
                        break;
                    }
                    decoded.push_back(static_cast<char>(hi * 16 + lo));
                    i += 2;
                } else {
                    decoded.push_back(value[i]);
                }
            }
            if (!ok) continue;
            // The extended form wins over the plain one.
            bool replaced = false;
            // A plain form seen earlier is overwritten in place, because param returns the first
            // match and an appended entry would not be found.
            for (auto& [k, v] : mt.params)
                if (k == name) {
                    v = decoded;
                    replaced = true;
                }
            if (!replaced) mt.params.emplace_back(name, decoded);
            mt.params.emplace_back(name + "*", "");  // remember that the extended form was seen
            continue;
        }
        if (mt.param(name + "*")) continue;  // already set by the extended form
        mt.params.emplace_back(std::move(name), std::move(value));
    }
    return mt;
}

}  // namespace

// The media type is compared in lower case, but the boundary keeps its case, since the reader
// matches it byte for byte.
std::string MultipartBoundary(std::string_view content_type) {
    MediaType mt = ParseMediaType(content_type);
    if (mt.type != "multipart/form-data")
        throw MultipartError("request Content-Type isn't multipart/form-data");
    const std::string* boundary = mt.param("boundary");
    if (!boundary || boundary->empty()) throw MultipartError("no multipart boundary param in Content-Type");
    return *boundary;
}

MultipartReader::MultipartReader(Source source, const std::string& boundary, Ready ready)
    : source_(std::move(source)), ready_(std::move(ready)), delimiter_("\r\n--" + boundary) {
    // The body begins with the boundary line itself: a virtual CRLF in front
    // lets one delimiter pattern find the first boundary too.
    buffer_ = "\r\n";
}

// False means the source has ended; it is not asked again. New bytes go behind the unread rest, so
// a delimiter cut by two reads becomes whole.
asio::awaitable<bool> MultipartReader::Fill() {
    if (eof_) co_return false;
    buffer_.erase(0, pos_);  // what is left unread is short: a partial delimiter or part head
    pos_ = 0;
    if (ready_) {
        // Asks for the spare memory back before waiting in ready_, so a reader held up there keeps
        // little more than its unread rest.
        buffer_.shrink_to_fit();
        co_await ready_();
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    std::size_t got = co_await source_(std::span<char>(buffer_.data() + old, kReadChunk));
    buffer_.resize(old + got);
    if (got == 0) eof_ = true;
    co_return got > 0;
}

asio::awaitable<void> MultipartReader::Need(std::size_t bytes) {
    while (buffer_.size() - pos_ < bytes) {
        const bool more = co_await Fill();
        if (!more) throw MultipartError("multipart: NextPart: unexpected EOF");
    }
}

asio::awaitable<std::optional<MultipartPart>> MultipartReader::NextPart() {
    if (state_ == State::kDone) co_return std::nullopt;
    // Data the caller left unread is drained first; otherwise it would be taken for the lines
    // after a delimiter. ReadPiece ends by setting kPartEnded, which skips the preamble search
    // below.
    if (state_ == State::kInPart) {
        for (;;) {
            const std::string_view skipped = co_await ReadPiece();
            if (skipped.empty()) break;
        }
    }
    if (state_ == State::kStart) {
        // Skip the preamble up to the first delimiter.
        for (;;) {
            auto at = buffer_.find(delimiter_, pos_);
            if (at != std::string::npos) {
                pos_ = at + delimiter_.size();
                break;
            }
            // Drops preamble already searched but keeps a tail as long as the delimiter, whose
            // first bytes may be in it.
            if (buffer_.size() - pos_ > delimiter_.size()) pos_ = buffer_.size() - delimiter_.size();
            const bool more = co_await Fill();
            if (!more) throw MultipartError("multipart: NextPart: EOF");
        }
    }
    // Just after a delimiter: "--" closes the body, else transport padding and CRLF.
    co_await Need(2);
    if (buffer_.compare(pos_, 2, "--") == 0) {
        state_ = State::kDone;
        co_return std::nullopt;
    }
    for (;;) {
        co_await Need(1);
        char c = buffer_[pos_];
        if (c == ' ' || c == '\t') {
            ++pos_;
            continue;
        }
        break;
    }
    co_await Need(2);
    if (buffer_.compare(pos_, 2, "\r\n") != 0)
        throw MultipartError("multipart: NextPart: malformed boundary line");
    pos_ += 2;

    // Part headers up to the blank line.
    std::size_t end;
    for (;;) {
        // A part without headers has its blank line right here, where the search for a double CRLF
        // would miss it. Both branches leave end at the blank line's CRLF: with "A: b\r\n\r\nX" at
        // 0, find gives 4, end becomes 6 and the data starts at 8.
        if (buffer_.compare(pos_, 2, "\r\n") == 0) {
            end = pos_;
            break;
        }
        end = buffer_.find("\r\n\r\n", pos_);
        if (end != std::string::npos) {
            end += 2;
            break;
        }
        if (buffer_.size() - pos_ > kHeaderLimit)
            throw MultipartError("multipart: NextPart: header too long");
        const bool more = co_await Fill();
        if (!more) throw MultipartError("multipart: NextPart: unexpected EOF");
    }
    MultipartPart part;
    std::string_view headers(buffer_.data() + pos_, end - pos_);
    while (!headers.empty()) {
        auto eol = headers.find("\r\n");
        std::string_view line = headers.substr(0, eol);
        headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = Lower(Trim(line.substr(0, colon)));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            MediaType cd = ParseMediaType(value);
            if (cd.type == "form-data") {
                if (const auto* n = cd.param("name")) part.name = *n;
                if (const auto* f = cd.param("filename")) part.filename = *f;
            }
        } else if (name == "content-type") {
            part.content_type = std::string(value);
        }
    }
    pos_ = end + 2;
    state_ = State::kInPart;
    co_return part;
}

asio::awaitable<std::string_view> MultipartReader::ReadPiece(std::size_t most) {
    // A zero most also yields an empty view but does not end the part, so only a nonzero request
    // tells the end.
    if (state_ != State::kInPart || most == 0) co_return std::string_view();
    for (;;) {
        auto at = buffer_.find(delimiter_, pos_);
        std::size_t available;
        if (at != std::string::npos) {
            available = at - pos_;
            if (available == 0) {
                // Steps over the delimiter to where NextPart expects "--" or the line end. The
                // CRLF before the boundary goes with it and is not handed out as data.
                pos_ += delimiter_.size();
                state_ = State::kPartEnded;
                co_return std::string_view();
            }
        } else {
            // Keep a possible partial delimiter at the end for the next look.
            const std::size_t unread = buffer_.size() - pos_;
            // The longest unfinished delimiter is one byte short of a whole one, so that much is
            // held back. With the 6 bytes of "\r\n--ab", 10 unread bytes release 5, while 5
            // release none and lead to Fill.
            available = unread >= delimiter_.size() ? unread - (delimiter_.size() - 1) : 0;
        }
        if (available > 0) {
            const std::size_t n = std::min(available, most);
            // This view into buffer_ holds only until the next read or NextPart call, which may
            // move the bytes.
            const std::string_view piece(buffer_.data() + pos_, n);
            pos_ += n;
            co_return piece;
        }
        const bool more = co_await Fill();
        if (!more) throw MultipartError("multipart: NextPart: unexpected EOF");
    }
}

// The size of out is the piece's limit, so the copy fits. A short count is not the end of the
// part; the next call goes on from there.
asio::awaitable<std::size_t> MultipartReader::Read(std::span<char> out) {
    const std::string_view piece = co_await ReadPiece(out.size());
    std::copy(piece.begin(), piece.end(), out.data());
    co_return piece.size();
}

}  // namespace larkhome::server::handlers
