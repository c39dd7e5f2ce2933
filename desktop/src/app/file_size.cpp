#include "app/file_size.h"

#include <cstdio>

namespace larkhome::app {

namespace {
// glibc prints the exact binary value rounded half to even, which is the rule we want.
std::string fixed(double value, int decimals, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f %s", decimals, value, unit);
    return buf;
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
