#pragma once
// The access log: one line on stdout per request (time, status, duration,
// client, method and path, never the query string), written with one
// write(2) and no lock shared between threads.
#include <chrono>

namespace larkhome::server::http {

class RequestContext;

// Any thread; never throws for the request's text (it passes LogText).
void AccessLog(const RequestContext& ctx, std::chrono::steady_clock::duration took);

}  // namespace larkhome::server::http
