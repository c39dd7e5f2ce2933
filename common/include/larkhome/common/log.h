#pragma once
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace larkhome::log {

// Relay server: event lines on stderr prefixed "year/month/day hh:mm:ss ".
// Installs the process-wide default logger; idempotent.
void init_server_logging();

// The relay's access log: writes one whole line (its newline included) on
// stdout with a single write, so lines of several threads never mix and no
// lock is shared between them. Any thread; a failed write is dropped.
void write_access_line(std::string_view line);

// Desktop: levelled records on stderr. The filter comes from LARKHOME_LOG
// (trace|debug|info|warn|error|off, default info), the colour style from
// LARKHOME_LOG_STYLE (always|never|auto, default auto). Idempotent.
void init_desktop_logging();

// One logger per module target, e.g. target("larkhome_tovu::tunnel").
// Works before init_desktop_logging (falls back to a plain stderr logger).
std::shared_ptr<spdlog::logger> target(const std::string& name);

// Text from a client or peer on its way into a log line (file names, device names, paths,
// reasons a peer gave): control characters (each byte of a C1 one too), quotes and backslashes
// become \xNN, so no client can start a forged line, steer a terminal or break a quoted field,
// and a value longer than kClientTextLimit bytes is cut there (on a character boundary) with its
// full length noted, so no client can fill the log with one value.
inline constexpr std::size_t kClientTextLimit = 256;
std::string client_text(std::string_view text);

}  // namespace larkhome::log
