#include "database/in_place.h"

#include <soci/soci.h>

namespace larkhome::server::database {
namespace {

// The connection this thread claimed for work run in place, if any.
struct ThreadClaim {
    Database* db = nullptr;
    std::size_t position = 0;
    bool leased = false;  // a Lease is using it now
};
thread_local ThreadClaim t_claim;

}  // namespace

std::optional<std::size_t> TakeThreadClaim(Database& db) {
    if (t_claim.db != &db || t_claim.leased) return std::nullopt;
    t_claim.leased = true;
    return t_claim.position;
}

void ReturnThreadClaim() { t_claim.leased = false; }

InPlaceClaim::InPlaceClaim(Database& db) : db_(db) {
    if (t_claim.db) return;  // one claim per thread
    try {
        ok_ = db.pool().try_lease(position_, 0);
    } catch (const std::exception&) {
        ok_ = false;  // the pool may report "timed out" by throwing
    }
    if (ok_) t_claim = ThreadClaim{&db, position_, false};
}

InPlaceClaim::~InPlaceClaim() {
    if (!ok_) return;
    t_claim = ThreadClaim{};
    db_.pool().give_back(position_);
}

}  // namespace larkhome::server::database
