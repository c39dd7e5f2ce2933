/*
 * Converts moments between a microsecond count and calendar text, gives new accounts their number,
 * and builds the JSON of devices and resources. Writing a moment splits the count into days and
 * time of day, then turns the days into a date; parsing runs the other way and ends in one UTC
 * count. Both directions share the same day numbering, with 1970-01-01 as day 0, so the two date
 * functions must stay exact inverses.
 */
#include "models/models.h"

#include "larkhome/common/resource_item_json.h"
#include "larkhome/common/utf8.h"
#include "models/snowflake.h"

#include <chrono>
#include <cstdio>

namespace larkhome::server::models {
namespace {

// Days from civil date (proleptic Gregorian), Howard Hinnant's algorithm.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    y -= m <= 2;
    // An era is 400 years. Subtracting 399 first makes the truncating division round down for
    // negative years: -1 gives era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0: 1 March gives 0, 1 January gives 306 and 29 February
    // gives 365.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil. Day 0 becomes 719468, which gives era 4, doe 135080, yoe 369, doy 306
// and mp 10, hence day 1, month 1 and, after the final year step, 1970.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days already passed, so that dividing by 365 gives a year
    // from 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

struct Parts {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    std::int64_t micros;
};

// Breaks a count into UTC fields. Division truncates toward zero, so negative remainders borrow
// from the next larger unit: -1 becomes second -1 with 999999 micros, then day -1 with 86399
// seconds, which is 1969-12-31 23:59:59.999999.
Parts Split(std::int64_t total_micros) {
    std::int64_t secs = total_micros / 1000000;
    std::int64_t micros = total_micros % 1000000;
    if (micros < 0) {
        micros += 1000000;
        secs -= 1;
    }
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    Parts p{};
    CivilFromDays(days, p.year, p.month, p.day);
    p.hour = static_cast<unsigned>(rem / 3600);
    p.minute = static_cast<unsigned>(rem % 3600 / 60);
    p.second = static_cast<unsigned>(rem % 60);
    p.micros = micros;
    return p;
}

// Reads exactly count ASCII digits. pos moves only on success, while out may hold a partial value
// after a failure.
bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t count, std::int64_t& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
}

}  // namespace

Timestamp Timestamp::Now() {
    Timestamp t;
    t.micros = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return t;
}

std::string Timestamp::ToStorage() const {
    const Parts p = Split(micros);
    char buf[48];
    (void)std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%06lldZ",
                        static_cast<long long>(p.year), p.month, p.day, p.hour, p.minute, p.second,
                        static_cast<long long>(p.micros));
    return buf;
}

std::string Timestamp::ToRFC3339() const {
    const Parts p = Split(micros);
    char buf[48];
    (void)std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(p.year),
                        p.month, p.day, p.hour, p.minute, p.second);
    std::string out = buf;
    // Trailing zeros are dropped, so 120000 micros print as ".12". A nonzero value keeps at least
    // one digit, so the point is not left alone.
    if (p.micros != 0) {
        char frac[8];
        (void)std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(p.micros));
        std::string f = frac;
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    out += "Z";
    return out;
}

std::optional<Timestamp> Timestamp::Parse(std::string_view text) {
    std::size_t pos = 0;
    std::int64_t year, month, day, hour, minute, second;
    // The order matters: each || stops at the first mismatch, so every text[pos] is read only
    // after its bound check. The date separator is tested without moving on because two characters
    // are allowed there; ++pos then skips it.
    if (!ReadDigits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' ||
        !ReadDigits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-' ||
        !ReadDigits(text, pos, 2, day) || pos >= text.size() || (text[pos] != 'T' && text[pos] != ' ') ||
        !ReadDigits(text, ++pos, 2, hour) || pos >= text.size() || text[pos++] != ':' ||
        !ReadDigits(text, pos, 2, minute) || pos >= text.size() || text[pos++] != ':' ||
        !ReadDigits(text, pos, 2, second)) {
        return std::nullopt;
    }
    // Second 60 is accepted for leap seconds and carries over in the sum below, so 23:59:60
    // becomes 00:00:00 of the next day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::int64_t micros = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        // The first digit is worth 100000 micros and each further one a tenth of that: ".123"
        // gives 123000. From the seventh digit on scale is 0, so extra digits are read but
        // dropped.
        std::int64_t scale = 100000;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (scale > 0) micros += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
    }
    // Text that ends without a zone is taken as UTC.
    std::int64_t offset_secs = 0;
    if (pos < text.size()) {
        char c = text[pos];
        if (c == 'Z' || c == 'z') {
            ++pos;
        } else if (c == '+' || c == '-') {
            ++pos;
            std::int64_t oh = 0, om = 0;
            if (!ReadDigits(text, pos, 2, oh)) return std::nullopt;
            // The colon and the minutes are optional, so "+00", "+0530" and "+05:30" are all read.
            if (pos < text.size() && text[pos] == ':') ++pos;
            if (pos < text.size()) {
                if (!ReadDigits(text, pos, 2, om)) return std::nullopt;
            }
            offset_secs = (oh * 3600 + om * 60) * (c == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
    }
    // Leftover characters make the whole text unreadable.
    if (pos != text.size()) return std::nullopt;
    const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    Timestamp t;
    // The offset is subtracted because local time runs ahead of UTC by it: 06:05+02:00 is stored
    // as 04:05 UTC.
    t.micros = ((days * 86400 + hour * 3600 + minute * 60 + second) - offset_secs) * 1000000 + micros;
    return t;
}

// Text of nothing but whitespace counts as blank too; a number already set is kept.
void User::BeforeCreate(SnowflakeGenerator& ids) {
    if (utf8::trim(AccountUID).empty()) AccountUID = ids.NextText();
}

json::Json DeviceToJson(const Device& d) {
    json::Json j = json::Json::object();
    j["id"] = d.ID;
    j["user_id"] = d.UserID;
    j["device_name"] = d.DeviceName;
    j["device_type"] = d.DeviceType;
    j["is_online"] = d.IsOnline;
    j["last_seen_at"] = d.LastSeenAt.ToRFC3339();
    j["created_at"] = d.CreatedAt.ToRFC3339();
    return j;
}

json::Json ResourceToJson(const Resource& r) {
    // Designated initializers must follow the declaration order of the struct they fill, so a
    // field added there needs its place kept here.
    json::Json j = resource_fields_to_json({.id = r.ID,
                                            .user_id = r.UserID,
                                            .device_id = r.DeviceID,
                                            .name = r.Name,
                                            .folder = r.Folder,
                                            .type = r.Type,
                                            .path = r.Path,
                                            .size = r.Size,
                                            .mime_type = r.MimeType,
                                            .duration = r.Duration,
                                            .thumbnail = r.Thumbnail});
    j["created_at"] = r.CreatedAt.ToRFC3339();
    j["updated_at"] = r.UpdatedAt.ToRFC3339();
    return j;
}

}  // namespace larkhome::server::models
