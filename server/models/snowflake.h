#pragma once
// 64-bit time-ordered ids: milliseconds since 2024-01-01T00:00:00Z in bits
// 63..22, the node number in bits 21..12, a sequence in bits 11..0.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace larkhome::server::models {

inline constexpr std::int64_t kSnowflakeEpochMs = 1704067200000;

// The node number from SNOWFLAKE_NODE_ID's text: its low 10 bits when it is a
// signed 64-bit decimal number (after trimming white space), else 1.
std::int64_t ParseSnowflakeNodeID(std::string_view text);

class SnowflakeGenerator {
public:
    explicit SnowflakeGenerator(std::int64_t node_id) : node_id_(node_id & 1023) {}
    // now_ms: current wall-clock time in milliseconds since 1970.
    std::uint64_t Next(std::int64_t now_ms);
    // A new id for the current wall-clock time, as decimal text. Never fails.
    std::string NextText();
    [[nodiscard]] std::int64_t node_id() const { return node_id_; }

private:
    std::mutex mu_;
    std::int64_t node_id_;
    std::int64_t last_ms_ = 0;
    std::int64_t seq_ = 0;
};

}  // namespace larkhome::server::models
