/*
 * Sends one HTTP/1.1 request over a fresh loopback connection and turns the reply into a status,
 * headers and body. The request is built as one string that asks the server to close the
 * connection, and that close is what marks the end of the reply. Only when all bytes are in is the
 * text split into head and body and a chunked body joined.
 */
#include "larkhome/testing/http_client.h"

#include "larkhome/common/text.h"
#include "larkhome/testing/net.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace larkhome::testing {
namespace {

// For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3, and the next size
// line is at 3 + 5 + 2 = 10, where size 0 ends the loop. Trailers after that are ignored.
std::string decode_chunked(const std::string& raw) {
    std::string out;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        const auto eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) break;
        // The size is hexadecimal, and parsing stops at the first other character, so a chunk
        // extension after ";" does no harm.
        const std::size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (size == 0) break;
        out += raw.substr(pos, size);
        pos += size + 2;
    }
    return out;
}

std::string send_and_read(std::uint16_t port, const std::string& request) {
    const int fd = connect_loopback(port);
    if (fd < 0) throw std::runtime_error("connect failed");
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a connection closed by the server show up as an error here instead of
        // a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // Not an exception: a server may refuse a request before reading all of it, and its reply
        // can still be read below.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[65536];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Covers the server's close, an error and the receive time-out alike; whatever arrived by
        // then goes to parse().
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return raw;
}

HttpResponse parse(std::string raw) {
    while (raw.rfind("HTTP/1.1 100 ", 0) == 0) {  // interim answers to "Expect: 100-continue"
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) break;
        raw.erase(0, end + 4);
    }
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("no response head: " + raw);
    HttpResponse res;
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the version and the space take 9 characters, so the code is the 3 that
    // follow.
    res.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // The multimap keeps repeated headers such as Set-Cookie as separate entries.
        res.headers.emplace(text::ascii_lower(line.substr(0, colon)), value);
    }
    res.body = raw.substr(head_end + 4);
    if (text::ascii_lower(res.header("transfer-encoding")) == "chunked") res.body = decode_chunked(res.body);
    return res;
}

}  // namespace

// Names are stored in lower case, so the lookup must be too. An absent header and an empty one
// both give "".
std::string HttpResponse::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body, const HeaderList& headers) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    // Lets a test send its own length or transfer coding, even one that does not match the body,
    // without a second header beside it.
    bool has_length = false;
    for (const auto& [k, v] : headers) {
        req += fmt::format("{}: {}\r\n", k, v);
        const std::string name = text::ascii_lower(k);
        if (name == "content-length" || name == "transfer-encoding") has_length = true;
    }
    if (!body.empty() && !has_length) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return parse(send_and_read(port, req));
}

// `headers` is a copy, so the additions never reach the caller's list.
HttpResponse phone_request(std::uint16_t port, const std::string& method, const std::string& target,
                           const std::string& token, const std::string& body, const std::string& content_type,
                           HeaderList headers) {
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", content_type);
    return http_request(port, method, target, body, headers);
}

}  // namespace larkhome::testing
