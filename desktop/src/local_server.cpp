/*
 * Decides whether a server address points at this machine and, if so, makes sure a server answers
 * there, launching one as a child process when none does. ensure_started() parses the address,
 * probes the port, deals with a child left from an earlier call, then finds the program, spawns it
 * with its output going to a log file, and polls until the port answers. start_mutex_ lets one
 * start run at a time, while child_mutex_ guards child_ and shut_down_; where both are held,
 * start_mutex_ is taken first. shutdown() sets shut_down_ for good, so a start already under way
 * must check it again before recording its child.
 */
#include "local_server.h"

#include "larkhome/common/log.h"
#include "larkhome/common/text.h"
#include "larkhome/common/utf8.h"
#include "platform/fs.h"
#include "platform/net.h"

#include <uriparser/Uri.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace larkhome {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::target("larkhome_tovu::local_server"); }

std::string show(const fs::path& p) { return utf8::lossy(p.native()); }

// Copies a piece of the parsed address. The range only points into the parsed text, so that text
// must still be alive here; an absent part gives an empty string.
std::string range_text(const UriTextRangeA& r) {
    if (!r.first || !r.afterLast) return {};
    return std::string(r.first, r.afterLast);
}

using text::ascii_lower;

// The usual short text of a loopback address, or nothing.
std::optional<std::string> loopback_host(const std::string& host) {
    if (host == "localhost") return host;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return ntohl(v4.s_addr) == INADDR_LOOPBACK ? std::optional<std::string>("127.0.0.1") : std::nullopt;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) ? std::optional<std::string>("::1") : std::nullopt;
    return std::nullopt;
}

}  // namespace

namespace local_server {

std::optional<std::pair<std::string, std::uint16_t>> is_local_server_url(std::string_view url) {
    const std::string text(utf8::trim(url));
    UriUriA uri;
    const char* error_pos = nullptr;
    if (uriParseSingleUriA(&uri, text.c_str(), &error_pos) != URI_SUCCESS) return std::nullopt;
    // Frees the parsed address on every return below. It is set up only once parsing has
    // succeeded, and `text` is declared earlier so that it outlives the ranges pointing into it.
    struct Free {
        UriUriA* u;
        ~Free() { uriFreeUriMembersA(u); }
    } free_uri{&uri};

    const std::string scheme = ascii_lower(range_text(uri.scheme));
    std::string host = range_text(uri.hostText);
    const std::string port_text = range_text(uri.portText);
    if (scheme.empty() || host.empty()) return std::nullopt;
    while (!host.empty() && host.front() == '[') host.erase(0, 1);
    while (!host.empty() && host.back() == ']') host.pop_back();
    const auto normal = loopback_host(ascii_lower(host));
    if (!normal) return std::nullopt;

    if (!port_text.empty()) {
        // Five digits at most keep the sum far from overflow; 65536 passes this test and is
        // refused by the range check after the loop. With an explicit port, the scheme is not
        // checked against the table below.
        if (port_text.size() > 5) return std::nullopt;
        unsigned long port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port > 65535) return std::nullopt;
        return std::make_pair(*normal, static_cast<std::uint16_t>(port));
    }
    static const std::pair<const char*, std::uint16_t> kDefaults[] = {
        {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}};
    // Without a port the scheme must supply one, so a loopback address with a scheme not listed
    // here counts as not local.
    for (const auto& [name, port] : kDefaults)
        if (scheme == name) return std::make_pair(*normal, port);
    return std::nullopt;
}

bool is_port_reachable(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    std::vector<const char*> addresses;
    // "localhost" may be served on IPv4 or IPv6 only, so both are tried, and a failed probe can
    // take twice the timeout: 500 ms with the default 250.
    if (host == "localhost")
        addresses = {"127.0.0.1", "::1"};
    else if (host == "::1")
        addresses = {"::1"};
    else
        addresses = {"127.0.0.1"};
    for (const char* a : addresses)
        if (platform::tcp_probe(a, port, timeout)) return true;
    return false;
}

std::vector<fs::path> program_candidates(const platform::Folders& folders) {
    std::vector<fs::path> out;
    if (auto dir = folders.executable_dir()) {
        out.push_back(*dir / ".." / "Resources" / kProgramName);
        out.push_back(*dir / kProgramName);
        out.push_back(*dir / "server" / kProgramName);
        fs::path up = *dir;
        // Climbs five levels above the executable's folder, nearest first. From /a/b/c it tries
        // /a/b/server, then /a/server, then /server; the root is its own parent, so the remaining
        // rounds repeat that last path.
        for (int i = 0; i < 5; ++i) {
            up = up.parent_path();
            out.push_back(up / "server" / kProgramName);
        }
    }
    if (folders.working) {
        out.push_back(*folders.working / "server" / kProgramName);
        out.push_back(*folders.working / ".." / "server" / kProgramName);
    }
    return out;
}

fs::path data_dir(const platform::Folders& folders) {
    return (folders.home ? *folders.home : folders.temp) / ".larkhome";
}

std::vector<std::pair<std::string, std::string>> child_environment(
    std::uint16_t port, const std::function<const char*(const char*)>& getenv) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"PORT", std::to_string(port)}, {"LARKHOME_PARENT_PID", std::to_string(::getpid())}};
    const auto set = [&](const char* name) {
        const char* value = getenv(name);
        // An empty variable counts as unset, whereas USE_SQLITE=0 counts as set and so adds
        // nothing.
        return value && *value;
    };
    if (!set("USE_SQLITE") && !set("PG_DSN")) env.emplace_back("USE_SQLITE", "1");
    return env;
}

}  // namespace local_server

LocalServerManager::LocalServerManager(platform::Folders folders, LocalServerTimings timings)
    : folders_(std::move(folders)), timings_(timings) {}

std::optional<pid_t> LocalServerManager::child_pid() const {
    std::lock_guard lock(child_mutex_);
    if (!child_) return std::nullopt;
    return child_->pid();
}

bool LocalServerManager::poll_port(const std::string& host, std::uint16_t port,
                                   std::chrono::steady_clock::time_point until) const {
    for (;;) {
        if (local_server::is_port_reachable(host, port, timings_.probe_timeout)) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        // The sleep is cut to the time left: with 100 ms remaining and a 150 ms interval it sleeps
        // 100 ms, then probes one last time.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(timings_.poll_interval, until - now));
    }
}

Result<LocalServerState> LocalServerManager::ensure_started(std::string_view server_url) {
    using enum LocalServerState;
    const auto local = local_server::is_local_server_url(server_url);
    if (!local) return NotLocal;
    const auto& [host, port] = *local;
    if (local_server::is_port_reachable(host, port, timings_.probe_timeout)) return AlreadyRunning;

    // One start at a time: a caller that waited for another's start finds its server up.
    std::unique_lock start_lock(start_mutex_, std::try_to_lock);
    // Only a caller that had to wait probes again, since the start it waited for may have brought
    // the server up after its own first probe.
    if (!start_lock.owns_lock()) {
        start_lock.lock();
        if (local_server::is_port_reachable(host, port, timings_.probe_timeout)) return AlreadyRunning;
    }

    {
        std::lock_guard lock(child_mutex_);
        if (shut_down_) return Error{"桌面端正在退出，未启动本地服务端"};
        if (child_) {
            auto state = child_->try_wait();
            if (!state.ok() || state.value()) {
                child_.reset();  // ended (and reaped), or no longer ours to ask about
            } else {
                // A child that is alive but silent may still be starting, for instance after an
                // earlier call ran out of startup_wait, so it gets running_child_wait before being
                // replaced.
                const auto until = std::chrono::steady_clock::now() + timings_.running_child_wait;
                if (poll_port(host, port, until)) return AlreadyRunning;
                // Still silent: stop it before starting its replacement, so that no
                // untracked server is left running.
                child_->kill_and_reap();
                child_.reset();
            }
        }
    }

    std::optional<fs::path> program;
    for (const auto& candidate : local_server::program_candidates(folders_)) {
        std::error_code ec;
        // The first regular file wins; with the error code overload, a missing or unreadable
        // candidate is passed over instead of throwing.
        if (fs::is_regular_file(candidate, ec)) {
            program = candidate;
            break;
        }
    }
    if (!program) return Error{"未找到本地服务端程序 larkhome-server，请先构建服务端或检查安装包完整性"};
    {
        std::error_code ec;
        // Removes ".." steps and symbolic links from the path that is logged and run. If that
        // fails, the path as found is kept.
        fs::path canonical = fs::canonical(*program, ec);
        if (!ec) program = canonical;
    }

    const fs::path data = local_server::data_dir(folders_);
    {
        std::error_code ec;
        platform::create_dirs(data, 0700, ec);  // a failure shows up when the log is opened
    }
    const fs::path log_path = data / local_server::kLogName;

    std::error_code ec;
    platform::UniqueFd out = platform::open_append(log_path, ec, 0600);
    if (!out) return Error{"无法打开服务端日志文件 (" + show(log_path) + "): " + platform::error_text(ec)};
    platform::UniqueFd err = platform::duplicate(out.get(), ec);
    if (!err) return Error{"复制日志文件句柄失败: " + platform::error_text(ec)};

    logger()->info("🚀 正在自动拉起本地服务端: {} (PORT={}, work_dir={})", show(*program), port, show(data));
    platform::SpawnOptions options;
    options.program = *program;
    options.env = local_server::child_environment(port, [](const char* name) { return std::getenv(name); });
    options.working_dir = data;
    options.stdout_fd = out.get();
    options.stderr_fd = err.get();
    // The child asks to end with this process; the thread calling here may end much sooner.
    options.from_lasting_thread = true;
    auto spawned = platform::ChildProcess::spawn(options);
    if (!spawned) return Error{"启动本地服务端失败 (" + show(*program) + "): " + spawned.error()};
    const auto started = std::chrono::steady_clock::now();
    {
        // The spawn ran without child_mutex_, so shutdown() may have come and gone meanwhile and
        // found no child to stop. In that case the new child must be ended here, or nothing would
        // stop it.
        std::lock_guard lock(child_mutex_);
        if (shut_down_) {
            spawned->kill_and_reap();
            return Error{"桌面端正在退出，未启动本地服务端"};
        }
        child_ = std::move(spawned).value();
    }

    // Polls without child_mutex_, so shutdown() can take the child during the wait. On a timeout
    // the child stays recorded, and the next call waits for it or replaces it.
    if (poll_port(host, port, started + timings_.startup_wait)) {
        logger()->info("✅ 本地服务端已就绪: {}:{}", host, port);
        return Started;
    }
    return Error{"已拉起本地服务端，但端口 " + std::to_string(port) + " 在 3 秒内未就绪，请查看 " +
                 show(log_path)};
}

Result<bool> LocalServerManager::ensure_running(std::string_view server_url) {
    auto state = ensure_started(server_url);
    if (!state) return Error{state.error()};
    return *state != LocalServerState::NotLocal;
}

void LocalServerManager::shutdown() {
    std::optional<platform::ChildProcess> child;
    {
        std::lock_guard lock(child_mutex_);
        shut_down_ = true;
        // Taking the child out under the lock lets the slow stop below run without it, so
        // child_pid() is not held up for stop_grace. A second call finds no child and returns at
        // once.
        child.swap(child_);
    }
    if (!child) return;
    logger()->info("🛑 正在关闭由桌面端拉起的本地服务端进程...");
    if (!child->stop(timings_.stop_grace))
        logger()->warn("⚠️ 本地服务端 {} ms 内未退出，已强制结束", timings_.stop_grace.count());
}

}  // namespace larkhome
