/*
 * Answers questions about the surroundings of the process from environment variables, the password
 * database, /proc and system calls. Lookups that can fail report it by an empty optional, an empty
 * string or false instead of throwing filesystem errors. Folders bundles four of the lookups as
 * plain values taken at one moment, so later changes to the environment do not reach it.
 */
#include "platform/system.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

namespace larkhome::platform {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to suggest; 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A missing entry also returns 0 but leaves found null, so both are checked. The strings lie
    // in buf, so the path has to be copied out before returning.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

fs::path temp_dir() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return fs::path(tmp);
    return fs::path("/tmp");
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::optional<fs::path> working_dir() {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<std::string> host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is never offered to the call and stays zero, so even a cut name is terminated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
}

// The values are matched to the fields by position, so this order must follow the declaration.
Folders Folders::system() { return Folders{home_dir(), working_dir(), executable_path(), temp_dir()}; }

std::optional<fs::path> Folders::executable_dir() const {
    if (!executable || !executable->has_parent_path()) return std::nullopt;
    return executable->parent_path();
}

fs::path Folders::in_working(const fs::path& relative) const {
    if (relative.is_absolute() || !working) return relative;
    return *working / relative;
}

std::string thread_name_for(std::string_view name) {
    if (name.size() <= kMaxThreadNameBytes) return std::string(name);
    // name[cut] is the first byte dropped. With 14 ASCII letters and a two-byte character, byte 15
    // is a continuation byte, so cut moves back to 14 and the whole character goes.
    std::size_t cut = kMaxThreadNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

bool set_current_thread_name(std::string_view name) {
    // pthread_setname_np refuses a longer name outright instead of shortening it.
    const std::string cut = thread_name_for(name);
    return ::pthread_setname_np(::pthread_self(), cut.c_str()) == 0;
}

std::string current_thread_name() {
    char buf[32] = {};
    if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

std::string local_time_hms() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[16];
    (void)std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);  // eight characters: always fits
    return buf;
}

}  // namespace larkhome::platform
