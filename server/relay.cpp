#include "relay.h"

#include "tunnel/broker.h"

#include <algorithm>

namespace larkhome::server {
namespace {

unsigned BlockingThreads(const RelayConfig& config) {
    return config.blocking_threads ? config.blocking_threads : http::DefaultBlockingPoolSize();
}

middleware::SignInLimits SignInLimitsOf(const RelayConfig& config) {
    middleware::SignInLimits limits;
    limits.registrations_per_hour = config.limits.registrations_per_hour;
    return limits;
}

}  // namespace

Relay::Relay(RelayConfig config)
    : config_(std::move(config)),
      blocking_(BlockingThreads(config_)),
      tokens_(tokens::TokenKeys::Decide(config_.jwt_secret, config_.database.sqlite_path)),
      sign_in_throttle_(SignInLimitsOf(config_)) {
    database::DBConfig database = config_.database;
    // The pool's threads borrow the connections; more than 8 only crowds the server.
    if (database.pool_size == 0) database.pool_size = std::min(BlockingThreads(config_), 8u);
    db_ = database::InitDB(database, &blocking_);
    broker_ = std::make_unique<tunnel::Broker>(config_.tunnel, *db_, blocking_);
}

Relay::~Relay() {
    // Database work still queued finishes before the database closes.
    blocking_.join();
}

}  // namespace larkhome::server
