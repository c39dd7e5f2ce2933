#pragma once
// The relay's tests' names for the shared test support (larkhome/testing: temp folders, free
// ports, the HTTP client, the relay process), and the test databases (a SQLite file, or a fresh
// schema on LARKHOME_TEST_PG_DSN).
#include "larkhome/testing/files.h"
#include "larkhome/testing/http_client.h"
#include "larkhome/testing/net.h"
#include "larkhome/testing/relay_process.h"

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

// A fresh folder, removed with everything in it; its path as text.
class TempDir {
public:
    TempDir() : path_(dir_.path().string()) {}
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    larkhome::testing::TempDir dir_{"larkhome-server-test"};
    std::string path_;
};

inline std::uint16_t FreePort() { return larkhome::testing::free_port(); }
inline std::string ReadFile(const std::string& path) { return larkhome::testing::read_file(path); }

// ---- HTTP client ---------------------------------------------------------------
using larkhome::testing::HeaderList;
using larkhome::testing::HttpResponse;
// One request on a fresh connection ("Connection: close"); chunked bodies are decoded.
inline HttpResponse Request(std::uint16_t port, const std::string& method, const std::string& target,
                            const std::string& body = "", const HeaderList& headers = {}) {
    return larkhome::testing::http_request(port, method, target, body, headers);
}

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
    [[nodiscard]] DbKind kind() const { return kind_; }
    [[nodiscard]] bool available() const { return available_; }
    [[nodiscard]] const std::string& skip_reason() const { return skip_reason_; }
    // Environment for a server process using this database.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> ServerEnv() const;
    // PG_DSN with the schema (PostgreSQL) / the file path (SQLite).
    [[nodiscard]] const std::string& pg_dsn() const { return pg_dsn_; }
    [[nodiscard]] const std::string& sqlite_path() const { return sqlite_path_; }
    [[nodiscard]] std::unique_ptr<soci::session> Open() const;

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
#define LARKHOME_REQUIRE_DB(db)                                               \
    do {                                                                      \
        if (!(db).available()) {                                              \
            if (::larkhome::test::PgRequired()) FAIL() << (db).skip_reason(); \
            GTEST_SKIP() << (db).skip_reason();                               \
        }                                                                     \
    } while (0)
bool PgRequired();

// ---- server process -------------------------------------------------------------
// build/server/larkhome-server in `workdir` with only the given environment (plus PATH),
// listening on 127.0.0.1:port; Stop() kills it.
class ServerProcess {
public:
    ServerProcess(const std::string& workdir, std::vector<std::pair<std::string, std::string>> env,
                  std::uint16_t port = 0)
        : relay_({LARKHOME_SERVER_BINARY, workdir, std::move(env), port, {}}) {}
    // Waits until the port accepts connections; false when the process ended first.
    bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return relay_.wait_ready(limit);
    }
    // Waits for the process to end; its exit status or -1 on a signal/timeout.
    int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return relay_.wait_exit(limit);
    }
    void Stop() { relay_.kill(); }
    [[nodiscard]] std::uint16_t port() const { return relay_.port(); }
    [[nodiscard]] std::string Stdout() const { return relay_.stdout_text(); }
    [[nodiscard]] std::string Stderr() const { return relay_.stderr_text(); }

private:
    larkhome::testing::RelayProcess relay_;
};

}  // namespace larkhome::test
