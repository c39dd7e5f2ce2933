#include "http/access_log.h"

#include "http/context.h"
#include "http/log_text.h"
#include "larkhome/common/log.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>
#include <string_view>

namespace larkhome::server::http {

namespace {

// The local time of the access log, formatted once per second per thread
// (localtime_r takes a process-wide lock on every call).
const char* AccessLogTime() {
    thread_local std::time_t shown = -1;
    thread_local char when[32] = {};
    const std::time_t now = std::time(nullptr);
    if (now != shown) {
        std::tm tm{};
        localtime_r(&now, &tm);
        (void)std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
        shown = now;
    }
    return when;
}

}  // namespace

void AccessLog(const RequestContext& ctx, std::chrono::steady_clock::duration took) {
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "[LARKHOME] {} | {:3d} | {:>10.3f}ms | {:>15} | {:<7} \"{}\"\n",
                   AccessLogTime(), ctx.status(), ms, ctx.remote_address(), LogText(ctx.method()),
                   LogText(ctx.path()));
    larkhome::log::write_access_line(std::string_view(line.data(), line.size()));
}

}  // namespace larkhome::server::http
