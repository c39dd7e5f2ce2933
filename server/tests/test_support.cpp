#include "test_support.h"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace larkhome::test {
namespace {

std::string RandomName(std::size_t n) {
    static thread_local std::mt19937_64 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    static const char* kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(kChars[rng() % 36]);
    return s;
}

int ConnectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string DecodeChunked(const std::string& raw) {
    std::string out;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        auto eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) break;
        std::size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (size == 0) break;
        out += raw.substr(pos, size);
        pos += size + 2;
    }
    return out;
}

}  // namespace

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "larkhome-server-test.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string HttpResponse::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

HttpResponse Request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body, const HeaderList& headers) {
    int fd = ConnectLoopback(port);
    if (fd < 0) throw std::runtime_error("connect failed");
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    bool has_length = false;
    for (const auto& [k, v] : headers) {
        req += k + ": " + v + "\r\n";
        if (Lower(k) == "content-length" || Lower(k) == "transfer-encoding") has_length = true;
    }
    if (!body.empty() && !has_length) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    std::size_t sent = 0;
    while (sent < req.size()) {
        ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[65536];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);

    HttpResponse res;
    while (raw.rfind("HTTP/1.1 100 ", 0) == 0) {  // interim answers to "Expect: 100-continue"
        auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) break;
        raw.erase(0, end + 4);
    }
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("no response head: " + raw);
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    res.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        res.headers.emplace(Lower(line.substr(0, colon)), value);
    }
    res.body = raw.substr(head_end + 4);
    if (Lower(res.header("transfer-encoding")) == "chunked") res.body = DecodeChunked(res.body);
    return res;
}

// ---- databases -------------------------------------------------------------------

std::string DbKindName(DbKind kind) { return kind == DbKind::kSQLite ? "SQLite" : "PostgreSQL"; }

bool PgRequired() {
    const char* v = std::getenv("LARKHOME_TEST_REQUIRE_PG");
    return v && std::string(v) == "1";
}

TestDatabase::TestDatabase(DbKind kind) : kind_(kind) {
    dir_ = std::make_unique<TempDir>();
    if (kind == DbKind::kSQLite) {
        sqlite_path_ = dir_->file("lark_home.db");
        available_ = true;
        return;
    }
    const char* dsn = std::getenv("LARKHOME_TEST_PG_DSN");
    if (!dsn || !*dsn) {
        skip_reason_ = "LARKHOME_TEST_PG_DSN is not set";
        return;
    }
    base_dsn_ = dsn;
    schema_ = "t_" + std::to_string(::getpid()) + "_" + RandomName(10);
    try {
        soci::session admin(*soci::factory_postgresql(), base_dsn_);
        admin << "CREATE SCHEMA " + schema_;
    } catch (const std::exception& e) {
        skip_reason_ = std::string("test PostgreSQL unreachable: ") + e.what();
        return;
    }
    pg_dsn_ = base_dsn_ + " options='-c search_path=" + schema_ + "'";
    available_ = true;
}

TestDatabase::~TestDatabase() {
    if (kind_ == DbKind::kPostgreSQL && available_) {
        try {
            soci::session admin(*soci::factory_postgresql(), base_dsn_);
            admin << "SET client_min_messages TO WARNING";
            admin << "DROP SCHEMA " + schema_ + " CASCADE";
        } catch (...) {
        }
    }
}

std::vector<std::pair<std::string, std::string>> TestDatabase::ServerEnv() const {
    if (kind_ == DbKind::kSQLite) return {{"USE_SQLITE", "1"}, {"SQLITE_PATH", sqlite_path_}};
    return {{"PG_DSN", pg_dsn_}, {"SQLITE_PATH", dir_->file("fallback-must-not-be-used.db")}};
}

std::unique_ptr<soci::session> TestDatabase::Open() const {
    if (kind_ == DbKind::kSQLite) {
        auto s = std::make_unique<soci::session>(*soci::factory_sqlite3(), "db=\"" + sqlite_path_ + "\" timeout=10");
        *s << "PRAGMA busy_timeout=10000";
        return s;
    }
    auto s = std::make_unique<soci::session>(*soci::factory_postgresql(), pg_dsn_);
    *s << "SET TIME ZONE 'UTC'";
    return s;
}

// ---- server process ---------------------------------------------------------------

ServerProcess::ServerProcess(const std::string& workdir, std::vector<std::pair<std::string, std::string>> env,
                             std::uint16_t port)
    : port_(port ? port : FreePort()) {
    out_path_ = workdir + "/server.stdout." + std::to_string(port_);
    err_path_ = workdir + "/server.stderr." + std::to_string(port_);
    bool has_port = false, has_host = false;
    for (auto& [k, v] : env) {
        has_port |= k == "PORT";
        has_host |= k == "LISTEN_HOST";
    }
    if (!has_port) env.emplace_back("PORT", std::to_string(port_));
    if (!has_host) env.emplace_back("LISTEN_HOST", "127.0.0.1");
    if (const char* path = std::getenv("PATH")) env.emplace_back("PATH", path);
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    std::string binary = LARKHOME_SERVER_BINARY;
    char* argv[] = {binary.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    pid_ = pid;
}

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::WaitReady(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
        }
        int fd = ConnectLoopback(port_);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int ServerProcess::WaitExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void ServerProcess::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string ServerProcess::Stdout() const { return ReadFile(out_path_); }
std::string ServerProcess::Stderr() const { return ReadFile(err_path_); }

}  // namespace larkhome::test
