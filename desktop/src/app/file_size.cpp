#include "app/file_size.h"

#include <charconv>

namespace larkhome::app {

namespace {
// std::to_chars ignores the C locale (the window's toolkit sets it from the user's, which would
// print "1,5 KB"), and rounds the exact binary value half to even.
std::string fixed(double value, int decimals, const char* unit) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return unit;  // cannot happen below 2^64 bytes
    return std::string(buf, end) + " " + unit;
}
}  // namespace

std::string format_file_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const double k = static_cast<double>(bytes) / 1024.0;
    if (k < 1024.0) return fixed(k, 1, "KB");
    const double m = k / 1024.0;
    if (m < 1024.0) return fixed(m, 1, "MB");
    return fixed(m / 1024.0, 2, "GB");
}

}  // namespace larkhome::app
