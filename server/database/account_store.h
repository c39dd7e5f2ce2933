#pragma once
// Accounts: the `users` rows behind sign-up, sign-in, the request guard and
// account deletion. Blocking (call on the blocking pool); thread-safe; every
// failure throws database::Error with the database's own text. Every write
// forgets the kept rows (kept_accounts.h) once it is over.
#include "models/models.h"

#include <cstdint>
#include <optional>
#include <string>

namespace larkhome::server::database {

class Database;

class AccountStore {
public:
    explicit AccountStore(Database& db) : db_(db) {}

    // The account with this login name that is not soft-deleted (the oldest one).
    std::optional<models::User> FindActiveByUsername(const std::string& username);
    // Read from the database; the row is kept for KeptActiveByID.
    std::optional<models::User> FindActiveByID(std::uint64_t id);
    // Never blocks (any thread): the row as FindActiveByID would read it now,
    // when one is kept and known current (kept_accounts.h); nullopt means "ask
    // FindActiveByID", never "no such account".
    std::optional<models::User> KeptActiveByID(std::uint64_t id);
    // Whether the account exists and is not soft-deleted.
    bool IsActive(std::uint64_t id) { return FindActiveByID(id).has_value(); }
    // Runs BeforeCreate, sets the times, inserts and fills in ID.
    void Create(models::User& user);
    // The account's resources, devices and its row, in one transaction.
    void DeleteCompletely(std::uint64_t id);

private:
    Database& db_;
};

}  // namespace larkhome::server::database
