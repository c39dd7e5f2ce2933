#pragma once
// The guard's account rows and the device lists, kept between requests so a
// busy route answers on its I/O thread without a trip to the database. A kept
// answer is given only while nothing can have changed it:
// - every write of the stores to `users` or `devices` forgets everything kept
//   once it has committed (one epoch for all accounts: these writes are rare);
// - on PostgreSQL, statement triggers on both tables send a notification at
//   every commit, whichever process or tool wrote; a listening connection of
//   this handle forgets everything when one arrives. Kept answers are given only
//   while that connection is known to be alive: it asks the server something
//   every 250 ms, and an answer not heard within a second stops them;
// - on SQLite, another process's commit is seen through `PRAGMA data_version`,
//   read by the next store look-up at most 1 ms after the previous check; until
//   then kept answers are given.
// A value read from the database is kept only under the epoch read before the
// read began, so a write meanwhile leaves nothing stale behind.
// Thread-safe; bounded (whole maps dropped when full).
#include "models/models.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace larkhome::server::database {

class Lease;

class KeptAccounts {
public:
    // How long a SQLite data_version check covers the look-ups after it.
    static constexpr std::chrono::microseconds kSqliteCheckCovers{1000};
    // The PostgreSQL listener's heartbeat, and how old its last answer may be.
    static constexpr std::chrono::milliseconds kHeartbeat{250};
    static constexpr std::chrono::milliseconds kListenerSilence{1000};

    KeptAccounts(bool sqlite, std::size_t pool_size);
    ~KeptAccounts();
    KeptAccounts(const KeptAccounts&) = delete;
    KeptAccounts& operator=(const KeptAccounts&) = delete;

    // Never blocks: the kept value, when one is current and may be given now.
    std::optional<models::User> Account(std::uint64_t user_id);
    std::optional<std::vector<models::Device>> Devices(std::uint64_t user_id);

    // For a store's read on `lease`: on SQLite first reads data_version and
    // forgets everything when another connection committed. Returns the epoch
    // to keep the read's result under (read after the check, before the read).
    std::uint64_t BeforeRead(Lease& lease);
    void KeepAccount(std::uint64_t user_id, std::uint64_t epoch, const models::User& user);
    void KeepDevices(std::uint64_t user_id, std::uint64_t epoch, const std::vector<models::Device>& devices);

    // After a write to users or devices (committed or failed): nothing kept is given again.
    void ForgetAll();

    // PostgreSQL: starts the listening connection (its own thread, own
    // connection to `dsn`); kept answers are given only while it listens.
    void Listen(const std::string& dsn);
    // Stops the listener (also done by the destructor).
    void StopListening();
    // Changes seen by the listener (tests wait for it).
    std::uint64_t notifications() const { return notifications_.load(std::memory_order_acquire); }

    // What a thread copies of an account's entry.
    struct ThreadEntry {
        std::shared_ptr<const models::User> account;
        std::shared_ptr<const std::vector<models::Device>> devices;
    };

private:
    struct Entry {
        std::uint64_t epoch = 0;
        std::shared_ptr<const models::User> account;
        std::shared_ptr<const std::vector<models::Device>> devices;
    };
    bool Current() const;
    // This thread's copy of the account's entry holding the account row or
    // (`devices`) the list, when one was kept under the current epoch.
    const ThreadEntry* Find(std::uint64_t user_id, bool devices);
    template <class F>
    void Update(std::uint64_t user_id, std::uint64_t epoch, F&& set);
    void ListenLoop(const std::string& dsn);

    const std::uint64_t id_;  // tells this handle's entries in the threads' own maps
    const bool sqlite_;
    std::atomic<std::uint64_t> epoch_{1};
    std::mutex mu_;
    std::unordered_map<std::uint64_t, Entry> entries_;

    // SQLite: the data_version each pooled connection read last (touched only
    // by the lease holding that connection), and when the last check began.
    std::vector<long long> data_versions_;
    std::atomic<std::int64_t> checked_at_ns_{0};

    // PostgreSQL listener.
    std::atomic<bool> listening_{false};
    std::atomic<std::int64_t> heard_at_ns_{0};  // when the last answered heartbeat was sent
    std::atomic<std::uint64_t> notifications_{0};
    std::atomic<bool> stop_{false};
    int wake_fd_ = -1;
    std::thread listener_;
};

}  // namespace larkhome::server::database
