#pragma once
// Shared helpers for the relay's tests: temp folders, free ports, a real
// larkhome-server child process, a tiny blocking HTTP client, and the test
// databases (a SQLite file, or a fresh schema on LARKHOME_TEST_PG_DSN).
#include <soci/soci.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace larkhome::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::uint16_t FreePort();
std::string ReadFile(const std::string& path);

// ---- HTTP client ---------------------------------------------------------------
struct HttpResponse {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string header(const std::string& lower_name) const;
    bool has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// One request on a fresh connection ("Connection: close"); chunked bodies are decoded.
HttpResponse Request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "", const HeaderList& headers = {});

// ---- databases -----------------------------------------------------------------
enum class DbKind { kSQLite, kPostgreSQL };
std::string DbKindName(DbKind kind);
inline void PrintTo(DbKind kind, std::ostream* os) { *os << DbKindName(kind); }

// A database for one test: a SQLite file in a temp folder, or a schema of its
// own on the test PostgreSQL. available() is false (with skip_reason) when the
// PostgreSQL variant cannot run; with LARKHOME_TEST_REQUIRE_PG=1 that is a failure
// reported by the caller.
class TestDatabase {
public:
    explicit TestDatabase(DbKind kind);
    ~TestDatabase();
    DbKind kind() const { return kind_; }
    bool available() const { return available_; }
    const std::string& skip_reason() const { return skip_reason_; }
    // Environment for a server process using this database.
    std::vector<std::pair<std::string, std::string>> ServerEnv() const;
    // PG_DSN with the schema (PostgreSQL) / the file path (SQLite).
    const std::string& pg_dsn() const { return pg_dsn_; }
    const std::string& sqlite_path() const { return sqlite_path_; }
    std::unique_ptr<soci::session> Open() const;

private:
    DbKind kind_;
    bool available_ = false;
    std::string skip_reason_;
    std::unique_ptr<TempDir> dir_;
    std::string sqlite_path_;
    std::string pg_dsn_;
    std::string base_dsn_;
    std::string schema_;
};
// Skips (or fails when PostgreSQL is required) when the database cannot be used.
#define LARKHOME_REQUIRE_DB(db)                                                         \
    do {                                                                                \
        if (!(db).available()) {                                                        \
            if (::larkhome::test::PgRequired()) FAIL() << (db).skip_reason();            \
            GTEST_SKIP() << (db).skip_reason();                                         \
        }                                                                               \
    } while (0)
bool PgRequired();

// ---- server process -------------------------------------------------------------
class ServerProcess {
public:
    // Starts build/server/larkhome-server in `workdir` with only the given
    // environment (plus PATH), listening on 127.0.0.1:port.
    ServerProcess(const std::string& workdir, std::vector<std::pair<std::string, std::string>> env,
                  std::uint16_t port = 0);
    ~ServerProcess();
    // Waits until the port accepts connections; false when the process ended first.
    bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits for the process to end; its exit status or -1 on a signal/timeout.
    int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void Stop();
    std::uint16_t port() const { return port_; }
    std::string Stdout() const;
    std::string Stderr() const;

private:
    int pid_ = -1;
    std::uint16_t port_;
    std::string out_path_, err_path_;
};

}  // namespace larkhome::test
