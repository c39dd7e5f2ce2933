/*
 * Turns wall-clock milliseconds into ids that keep rising within one generator. NextText reads the
 * system clock and passes it to Next, which packs time, node and sequence while holding the mutex,
 * so threads can share a generator. Generators with the same node number can produce equal ids.
 */
#include "models/snowflake.h"

#include "larkhome/common/utf8.h"

#include <charconv>
#include <chrono>

namespace larkhome::server::models {

std::int64_t ParseSnowflakeNodeID(std::string_view text) {
    std::string_view t = utf8::trim(text);
    if (t.empty()) return 1;
    std::string_view digits = t;
    if (digits.front() == '+') digits.remove_prefix(1);  // a leading sign is part of a decimal number
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() ||
        (t.front() == '+' && digits.front() == '-')) {
        return 1;
    }
    // Negative numbers land in range too: -1 gives 1023, and 1025 gives 1.
    return value & 1023;
}

std::uint64_t SnowflakeGenerator::Next(std::int64_t now_ms) {
    std::lock_guard lock(mu_);
    // A clock that steps back is held at last_ms_, so ids never fall.
    std::int64_t ms = now_ms > last_ms_ ? now_ms : last_ms_;
    if (ms == last_ms_) {
        seq_ = (seq_ + 1) & 4095;
        // After 4096 ids in one millisecond the time runs one ahead instead of repeating an id.
        if (seq_ == 0) ms = last_ms_ + 1;
    } else {
        seq_ = 0;
    }
    last_ms_ = ms;
    return (static_cast<std::uint64_t>(ms - kSnowflakeEpochMs) << 22) |
           (static_cast<std::uint64_t>(node_id_) << 12) | static_cast<std::uint64_t>(seq_);
}

std::string SnowflakeGenerator::NextText() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return std::to_string(Next(now));
}

}  // namespace larkhome::server::models
