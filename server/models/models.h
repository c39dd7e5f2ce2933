#pragma once
// The relay's records: accounts, desktops and the catalogue each desktop reports.
#include "larkhome/common/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::server::models {

class SnowflakeGenerator;

// A moment as microseconds since 1970-01-01T00:00:00Z. The zero time is the
// first moment of year 1 (what a device that never connected shows).
struct Timestamp {
    std::int64_t micros = kZeroMicros;
    static constexpr std::int64_t kZeroMicros = -62135596800LL * 1000000LL;

    static Timestamp Now();
    static Timestamp Zero() { return {}; }
    [[nodiscard]] bool is_zero() const { return micros == kZeroMicros; }
    auto operator<=>(const Timestamp&) const = default;

    // RFC 3339 in UTC with as many fractional digits as needed
    // ("2025-03-01T06:05:09.123456Z"); the zero time is "0001-01-01T00:00:00Z".
    [[nodiscard]] std::string ToRFC3339() const;
    // Fixed-width UTC text stored in the database ("2025-03-01T06:05:09.123456Z"):
    // sorts in time order as text.
    [[nodiscard]] std::string ToStorage() const;
    // Reads the storage form and what PostgreSQL prints for a timestamptz
    // ("2025-03-01 06:05:09.123+00"). nullopt when unreadable.
    static std::optional<Timestamp> Parse(std::string_view text);
};

struct User {
    std::uint64_t ID = 0;
    std::string AccountUID;
    std::string Username;
    std::string PasswordHash;
    std::string Nickname;
    Timestamp CreatedAt;
    Timestamp UpdatedAt;
    std::optional<Timestamp> DeletedAt;

    // Insert hook: a blank account number gets a fresh id of `ids`.
    void BeforeCreate(SnowflakeGenerator& ids);
};

struct Device {
    std::string ID;
    std::uint64_t UserID = 0;
    std::string DeviceName;
    std::string DeviceType;
    bool IsOnline = false;
    Timestamp LastSeenAt;  // zero until a tunnel opens
    Timestamp CreatedAt;
};

using ResourceType = std::string;

struct Resource {
    std::string ID;
    std::uint64_t UserID = 0;
    std::string DeviceID;
    std::string Name;
    std::string Folder;
    ResourceType Type;
    std::string Path;
    std::int64_t Size = 0;
    std::string MimeType;
    std::int64_t Duration = 0;
    std::string Thumbnail;
    Timestamp CreatedAt;
    Timestamp UpdatedAt;
};

// JSON forms: every key in field order. A resource has the catalogue's form
// (resource_item_json.h) followed by "created_at" and "updated_at".
json::Json DeviceToJson(const Device& device);
json::Json ResourceToJson(const Resource& resource);

}  // namespace larkhome::server::models
