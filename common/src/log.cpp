/*
 * Sets up log output for two kinds of process and makes text fit for a log line. The desktop setup
 * leaves a level and a shared sink behind, which target() gives to the loggers it creates
 * afterwards, while the server setup replaces spdlog's default logger. One mutex guards this
 * state, and a repeated setup call returns early.
 */
#include "larkhome/common/log.h"

#include "larkhome/common/text.h"
#include "larkhome/common/utf8.h"
#include "larkhome/common/asio.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace larkhome {

// A null pointer means the task ended without an exception, so nothing is logged. Rethrowing is
// what gives access to the exception's text.
void LogExceptions::operator()(const std::exception_ptr& ep) const {
    if (!ep) return;
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        spdlog::error("task {} ended by an exception: {}", where, e.what());
    } catch (...) {
        spdlog::error("task {} ended by an unknown exception", where);
    }
}

namespace log {
namespace {

std::mutex g_mutex;
bool g_desktop = false;
spdlog::level::level_enum g_level = spdlog::level::info;
spdlog::sink_ptr g_desktop_sink;

std::string lower(const char* text) { return text::ascii_lower(text ? text : ""); }

}  // namespace

void init_server_logging() {
    std::lock_guard lock(g_mutex);
    // stderr_logger_mt registers the name itself and throws if it is taken, so the lookup comes
    // first.
    if (spdlog::get("larkhome-server")) return;
    auto logger = spdlog::stderr_logger_mt("larkhome-server");
    logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

void write_access_line(std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        // A signal before any byte was written repeats the call; other failures drop the rest of
        // the line. A short write continues with the remaining bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

void init_desktop_logging() {
    std::lock_guard lock(g_mutex);
    if (g_desktop) return;
    const std::string level = lower(std::getenv("LARKHOME_LOG"));
    g_level = level.empty() ? spdlog::level::info : spdlog::level::from_str(level);
    // from_str answers "off" for anything it does not know; keep the default then.
    if (g_level == spdlog::level::off && level != "off") g_level = spdlog::level::info;

    const std::string style = lower(std::getenv("LARKHOME_LOG_STYLE"));
    auto mode = spdlog::color_mode::automatic;
    if (style == "always") mode = spdlog::color_mode::always;
    if (style == "never") mode = spdlog::color_mode::never;
    g_desktop_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    g_desktop_sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%5l%$ %n: %v");
    g_desktop = true;
}

std::shared_ptr<spdlog::logger> target(const std::string& name) {
    std::lock_guard lock(g_mutex);
    // The lock is held from here through register_logger, which throws on a name already present.
    // A logger created before init_desktop_logging is returned unchanged later, without the shared
    // sink or level, so that setup has to run first.
    if (auto existing = spdlog::get(name)) return existing;
    std::shared_ptr<spdlog::logger> logger;
    if (g_desktop) {
        logger = std::make_shared<spdlog::logger>(name, g_desktop_sink);
        logger->set_level(g_level);
    } else {
        logger =
            std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%5l%$ %n: %v");
    }
    spdlog::register_logger(logger);
    return logger;
}

namespace {

// The longest prefix of at most `limit` bytes that ends on a character
// boundary of UTF-8 text (a lead byte is never left without its tail).
std::size_t CutPoint(std::string_view text, std::size_t limit) {
    // Since text[cut] is read, limit must be below text.size(). With limit 5 and a two-byte
    // character at bytes 4 and 5, byte 5 is a tail byte, so the cut moves back to 4.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

std::string client_text(std::string_view text) {
    const std::size_t full = text.size();
    // Cutting before escaping makes the limit count input bytes; the escaped result can be longer.
    if (full > kClientTextLimit) text = text.substr(0, CutPoint(text, kClientTextLimit));
    std::string out;
    out.reserve(text.size() + 32);
    for (std::size_t i = 0; i < text.size();) {
        // A C1 control character (two bytes) is escaped byte by byte, as the others are.
        std::size_t escaped = utf8::control_length(text.substr(i));
        // Escaping the backslash too keeps a literally typed \x0a distinct from an escaped
        // newline: it comes out as \x5cx0a.
        if (escaped == 0 && (text[i] == '"' || text[i] == '\\')) escaped = 1;
        if (escaped == 0) {
            out.push_back(text[i++]);
            continue;
        }
        for (const char ch : text.substr(i, escaped)) {
            char buf[8];
            (void)std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(ch));  // always fits
            out += buf;
        }
        i += escaped;
    }
    if (full > text.size()) out += fmt::format("…({} bytes)", full);
    return out;
}

}  // namespace log
}  // namespace larkhome
