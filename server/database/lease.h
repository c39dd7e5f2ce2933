#pragma once
// A pooled connection borrowed for one piece of store work, with the statements
// that connection has prepared before, so a busy route never prepares twice.
// Used inside server/database only; handlers call the stores' verbs.
#include "database/db.h"

#include <soci/soci.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace larkhome::server::database {

// A statement prepared once on one connection, with the buffers it is bound
// to. A derived type binds its members in its constructor and then calls Prepare.
class CachedStatement {
public:
    explicit CachedStatement(soci::session& sql);
    virtual ~CachedStatement() = default;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;

    // Prepares `text` with the bindings exchanged so far.
    void Prepare(const std::string& text);
    // Runs the statement; true when a first row was fetched into the buffers.
    bool Execute();
    bool Fetch() { return st.fetch(); }
    // Ends the run: SQLite keeps a read snapshot open until a stepped statement is reset.
    void Release();

    soci::statement st;

private:
    soci::session& sql_;
    std::string text_;
    bool sqlite_;
};

// The prepared statements of one pooled connection, by key (the SQL text).
// Touched only by the lease that holds that connection.
class StatementCache {
public:
    template <class S, class... Args>
    S& Get(const std::string& key, soci::session& sql, Args&&... args) {
        auto& slot = entries_[key];
        if (!slot) slot = std::make_unique<S>(sql, key, std::forward<Args>(args)...);
        return static_cast<S&>(*slot);
    }
    void Clear() { entries_.clear(); }

private:
    std::unordered_map<std::string, std::unique_ptr<CachedStatement>> entries_;
};

// Borrows a connection of `db` (waits while all are in use) and gives it back.
// Inside an InPlaceClaim of the same database on this thread it takes the
// claimed connection instead (nested leases still borrow their own).
class Lease {
public:
    explicit Lease(Database& db);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    soci::session& sql() { return sql_; }
    [[nodiscard]] Backend backend() const { return db_.backend(); }
    // The pooled connection's position in the pool.
    [[nodiscard]] std::size_t position() const { return position_; }
    // The statement of type S cached under `text` on this connection;
    // S(session, text, args...) binds and prepares it on first use.
    template <class S, class... Args>
    S& Prepared(const std::string& text, Args&&... args) {
        return cache_.Get<S>(text, sql_, std::forward<Args>(args)...);
    }
    // Drops this connection's prepared statements (after a failure left one in doubt).
    void ForgetPrepared() { cache_.Clear(); }

private:
    Lease(Database& db, std::optional<std::size_t> claimed);
    Database& db_;
    bool claimed_;  // the thread's InPlaceClaim: given back by the claim, not by this lease
    std::size_t position_;
    soci::session& sql_;
    StatementCache& cache_;
};

// Writes as one transaction; rolled back unless Commit ran. On SQLite the
// write lock is taken at the start (waiting for it), never half-way.
class WriteTransaction {
public:
    explicit WriteTransaction(Lease& lease);
    ~WriteTransaction();
    void Commit();

private:
    soci::session& sql_;
    bool open_ = true;
};

// Reads from one snapshot of the database (REPEATABLE READ on PostgreSQL; on
// SQLite the snapshot of the first read); ended, writing nothing, when it goes.
class ReadTransaction {
public:
    explicit ReadTransaction(Lease& lease);
    ~ReadTransaction();

private:
    soci::session& sql_;
};

// Runs `work(lease)` on a borrowed connection of `db`. A failed statement is
// logged (SQL text only) and rethrown as Error carrying the driver's text; a
// slow one is logged with its own time (BeginStatements). Blocking: call it on
// the blocking pool.
template <class F>
auto Run(Database& db, F&& work) -> std::invoke_result_t<F&, Lease&> {
    Lease lease(db);
    BeginStatements(lease.sql());
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, Lease&>>) {
            work(lease);
            EndStatements(lease.sql());
        } else {
            auto result = work(lease);
            EndStatements(lease.sql());
            return result;
        }
    } catch (const std::exception& e) {
        const std::string text = ErrorText(e);
        ReportFailedStatement(text, LastStatement(lease.sql()));
        lease.ForgetPrepared();
        throw Error(text);
    }
}

}  // namespace larkhome::server::database
