#pragma once
// Short store work (one look-up by an indexed key, such as the request
// guard's) run without a trip to the blocking pool where that is safe: on
// SQLite, which answers such a look-up in microseconds inside this process,
// the work runs on the calling thread when a pooled connection is idle right
// now. PostgreSQL costs a network round trip that an I/O thread must never
// wait for, so there, and whenever every connection is busy, the work goes to
// the blocking pool as with http::TryBlocking. The result is the same either
// way, read from the database at the moment of the call:
//     auto active = co_await database::TryShort(db, pool, [&] { return db.accounts().IsActive(id); });
#include "database/db.h"
#include "http/blocking.h"

#include <cstddef>
#include <optional>

namespace larkhome::server::database {

// Claims an idle connection of `db` for store work run on this thread, never
// waiting: when none is idle, ok() is false and nothing is held. While the
// claim lives, this thread's leases of `db` use that connection. Not movable;
// one per thread at a time.
class InPlaceClaim {
public:
    explicit InPlaceClaim(Database& db);
    ~InPlaceClaim();
    InPlaceClaim(const InPlaceClaim&) = delete;
    InPlaceClaim& operator=(const InPlaceClaim&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }

private:
    Database& db_;
    std::size_t position_ = 0;
    bool ok_ = false;
};

// The connection of `db` this thread claimed, when it holds a claim no Lease
// uses yet (the Lease then takes it and hands it back with ReturnThreadClaim).
std::optional<std::size_t> TakeThreadClaim(Database& db);
void ReturnThreadClaim();

template <class F>
auto TryShort(Database& db, http::BlockingPool& pool, F work) -> asio::awaitable<http::OutcomeOf<F>> {
    if (db.backend() == Backend::kSQLite) {
        InPlaceClaim claim(db);
        if (claim.ok()) co_return http::TryNow(work);
    }
    co_return co_await http::TryBlocking(pool, std::move(work));
}

}  // namespace larkhome::server::database
