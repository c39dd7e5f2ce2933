#pragma once
// The relay as one object, made once in main from the configuration record:
// it owns the blocking pool, the database, the token key, the sign-in
// throttle, the tunnel broker and the tunnel timings, and starts and stops them in order. Handlers reach it
// through their request context (ctx.relay()); nothing else holds a global.
#include "config.h"
#include "http/blocking.h"
#include "middleware/sign_in_throttle.h"
#include "tokens/token_keys.h"

#include <memory>
#include <utility>

namespace larkhome::server {

namespace tunnel {
class Broker;
}

class Relay {
public:
    // Starts the blocking pool, decides the token key and opens the database
    // (PostgreSQL, else SQLite, as configured). Blocks; throws
    // std::runtime_error with the database's reason when it cannot be opened.
    explicit Relay(RelayConfig config);
    // Waits for the blocking work still queued, then closes the database.
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    const RelayConfig& config() const { return config_; }
    const tunnel::TunnelTimings& timings() const { return config_.tunnel; }
    const tokens::TokenKeys& tokens() const { return tokens_; }
    middleware::SignInThrottle& sign_in_throttle() { return sign_in_throttle_; }
    http::BlockingPool& blocking_pool() { return blocking_; }
    database::Database& db() { return *db_; }
    tunnel::Broker& broker() { return *broker_; }

    // Blocking work on the pool (http/blocking.h): Run rethrows the work's
    // exception in the awaiting coroutine, Try hands back the value or the
    // failure's text and never throws.
    template <class F>
    auto Run(F work) {
        return http::RunBlocking(blocking_, std::move(work));
    }
    template <class F>
    auto Try(F work) {
        return http::TryBlocking(blocking_, std::move(work));
    }

private:
    RelayConfig config_;
    http::BlockingPool blocking_;
    tokens::TokenKeys tokens_;
    middleware::SignInThrottle sign_in_throttle_;
    std::shared_ptr<database::Database> db_;
    std::unique_ptr<tunnel::Broker> broker_;
};

}  // namespace larkhome::server
