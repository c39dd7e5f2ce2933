#pragma once
// A small blocking HTTP/1.1 client for tests (a phone, a browser): one request per connection,
// plain sockets, chunked replies decoded. Throws std::runtime_error when it cannot connect or
// no reply head arrives.
#include "larkhome/common/json.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace larkhome::testing {

struct HttpResponse {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    [[nodiscard]] std::string header(const std::string& lower_name) const;
    [[nodiscard]] bool has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
    // The body as JSON; a discarded value when it is not JSON.
    [[nodiscard]] json::Json json() const { return json::Json::parse(body, nullptr, false); }
};
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// `body` goes with a Content-Length unless the headers give a length or a transfer coding.
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = "", const HeaderList& headers = {});

// A phone's request to the relay: `token` (when not empty) as a bearer, a body (when not empty)
// with its content type, and more headers.
HttpResponse phone_request(std::uint16_t port, const std::string& method, const std::string& target,
                           const std::string& token, const std::string& body = "",
                           const std::string& content_type = "application/json", HeaderList headers = {});

}  // namespace larkhome::testing
