/*
 * Reads, creates and deletes account rows, running its SQL on a leased connection. A read by id
 * also hands the row to the kept store with an epoch taken beforehand, and KeptActiveByID answers
 * from that store without a lease. Both writes empty the store when they end. Look-ups pass over
 * soft-deleted rows, while deletion removes rows outright.
 */
#include "database/account_store.h"

#include "database/kept_accounts.h"
#include "database/lease.h"
#include "database/rows.h"

namespace larkhome::server::database {
namespace {

using UserByName = RowsByKey<std::string, UserRow>;
using UserByID = RowsByKey<long long, UserRow>;

const std::string kByName = std::string("SELECT ") + kUserColumns +
                            " FROM users WHERE username = :u AND deleted_at IS NULL ORDER BY id LIMIT 1";
const std::string kByID =
    std::string("SELECT ") + kUserColumns + " FROM users WHERE id = :id AND deleted_at IS NULL LIMIT 1";

}  // namespace

std::optional<models::User> AccountStore::FindActiveByUsername(const std::string& username) {
    return Run(db_, [&](Lease& lease) -> std::optional<models::User> {
        auto& q = lease.Prepared<UserByName>(kByName, "u");
        q.key = username;
        const bool found = q.Execute();
        // Released before the early return so that both outcomes give the statement back; the
        // fetched values stay in q.row for Take.
        q.Release();
        if (!found) return std::nullopt;
        return q.row.Take();
    });
}

std::optional<models::User> AccountStore::FindActiveByID(std::uint64_t id) {
    return Run(db_, [&](Lease& lease) -> std::optional<models::User> {
        // Taken before the SELECT, so the row is tied to the state before the read; an epoch taken
        // afterwards could hide a write that came in between.
        const std::uint64_t epoch = db_.kept().BeforeRead(lease);
        auto& q = lease.Prepared<UserByID>(kByID, "id");
        q.key = static_cast<long long>(id);
        const bool found = q.Execute();
        q.Release();
        if (!found) return std::nullopt;
        models::User user = q.row.Take();
        // Reached only for a row that was found. A missing account leaves no trace in the store.
        db_.kept().KeepAccount(id, epoch, user);
        return user;
    });
}

std::optional<models::User> AccountStore::KeptActiveByID(std::uint64_t id) { return db_.kept().Account(id); }

namespace {

// Forgets the kept rows once the write is over, whether it committed or not.
struct ForgetKeptAfter {
    Database& db;
    ~ForgetKeptAfter() { db.kept().ForgetAll(); }
};

}  // namespace

void AccountStore::Create(models::User& user) {
    // Declared ahead of Run, so its destructor fires after the write has finished, also when Run
    // throws. Forgetting sooner would let a concurrent read keep the old row again.
    ForgetKeptAfter forget{db_};
    Run(db_, [&](Lease& lease) {
        // Must precede the INSERT, as do the times below. If the INSERT throws, the caller's user
        // may already carry these changes, but its ID is still untouched.
        user.BeforeCreate(db_.account_numbers());
        const auto now = models::Timestamp::Now();
        user.CreatedAt = now;
        user.UpdatedAt = now;
        const std::string at = now.ToStorage();
        long long id = 0;
        lease.sql()
            << "INSERT INTO users (account_uid, username, password_hash, nickname, created_at, updated_at) "
               "VALUES (:a, :u, :p, :n, :c, :m) RETURNING id",
            soci::use(user.AccountUID, "a"), soci::use(user.Username, "u"), soci::use(user.PasswordHash, "p"),
            soci::use(user.Nickname, "n"), soci::use(at, "c"), soci::use(at, "m"), soci::into(id);
        user.ID = static_cast<std::uint64_t>(id);
    });
}

void AccountStore::DeleteCompletely(std::uint64_t id) {
    ForgetKeptAfter forget{db_};
    Run(db_, [&](Lease& lease) {
        const long long uid = static_cast<long long>(id);
        WriteTransaction tr(lease);
        // Inside the transaction, so the new revision and the deletions are committed together.
        RaiseCatalogueRevision(lease.sql());
        lease.sql() << "DELETE FROM resources WHERE user_id = :u", soci::use(uid, "u");
        lease.sql() << "DELETE FROM devices WHERE user_id = :u", soci::use(uid, "u");
        // The account's row goes last, so no step leaves resources or devices whose owner is
        // already gone.
        lease.sql() << "DELETE FROM users WHERE id = :u", soci::use(uid, "u");
        tr.Commit();
    });
}

}  // namespace larkhome::server::database
