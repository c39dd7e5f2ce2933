/*
 * Holds account rows and device lists in two layers: a shared map behind a mutex and a small copy
 * per thread. Both are valid only for the current epoch, so ForgetAll invalidates them together by
 * raising one number. A look-up first asks Current whether kept values may be given at all, then
 * Find for the value; a store read calls BeforeRead, queries, and hands the result to KeepAccount
 * or KeepDevices. What makes Current true differs: on SQLite a recent check by BeforeRead, on
 * PostgreSQL the heartbeat of ListenLoop's thread.
 */
#include "database/kept_accounts.h"

#include "database/lease.h"

#include <libpq-fe.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace larkhome::server::database {
namespace {

// Steady time, so changes to the system clock cannot stretch or cut the validity periods; only
// differences between two readings mean anything.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ids are not reused as addresses can be, so a thread's leftovers from a closed handle never match
// a new one. Counting starts at 1 because owner 0 means "no handle yet".
std::atomic<std::uint64_t> g_next_id{1};

// Each thread's copy of what it was given last, so a busy route takes no
// shared lock: valid while its handle's epoch is the one it was copied under.
struct ThreadKeptMap {
    std::uint64_t owner = 0;
    std::uint64_t epoch = 0;
    std::unordered_map<std::uint64_t, KeptAccounts::ThreadEntry> entries;
};
// One map per thread, not per handle: a thread that switches to another handle starts with an
// empty copy.
thread_local ThreadKeptMap t_kept;

constexpr std::size_t kMaxAccounts = 4096;
constexpr std::size_t kMaxThreadAccounts = 256;

struct DataVersion : CachedStatement {
    long long value = 0;
    DataVersion(soci::session& sql, const std::string& text) : CachedStatement(sql) {
        st.exchange(soci::into(value));
        Prepare(text);
    }
};

const std::string kDataVersion = "PRAGMA data_version";

}  // namespace

// The -1 marks a pooled connection that has not read its version yet, so its first check counts as
// a change and forgets everything.
KeptAccounts::KeptAccounts(bool sqlite, std::size_t pool_size)
    : id_(g_next_id.fetch_add(1)), sqlite_(sqlite), data_versions_(pool_size, -1) {}

// The thread uses this object's members and must be joined before they go.
KeptAccounts::~KeptAccounts() { StopListening(); }

bool KeptAccounts::Current() const {
    const std::int64_t now = NowNs();
    if (sqlite_) {
        // The limit is exclusive: a check begun at 0 ns covers look-ups up to 999,999 ns, and at
        // 1,000,000 ns the caller has to read the database.
        return now - checked_at_ns_.load(std::memory_order_acquire) <
               std::chrono::nanoseconds(kSqliteCheckCovers).count();
    }
    return listening_.load(std::memory_order_acquire) &&
           now - heard_at_ns_.load(std::memory_order_acquire) <
               std::chrono::nanoseconds(kListenerSilence).count();
}

// This thread's copy of the account's entry, when one was kept under the
// current epoch. Reading the kept values through it touches no shared counter.
const KeptAccounts::ThreadEntry* KeptAccounts::Find(std::uint64_t user_id, bool devices) {
    const std::uint64_t epoch = epoch_.load(std::memory_order_acquire);
    if (t_kept.owner != id_ || t_kept.epoch != epoch) {
        t_kept.entries.clear();
        t_kept.owner = id_;
        t_kept.epoch = epoch;
    }
    if (auto it = t_kept.entries.find(user_id); it != t_kept.entries.end()) {
        // An entry may hold only one half, say the account without the devices; the shared map may
        // have gained the other half since.
        if (devices ? it->second.devices != nullptr : it->second.account != nullptr) return &it->second;
    }
    ThreadEntry found;  // kept since this thread copied the entry, perhaps
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(user_id);
        // The epoch can rise between the load above and this lock. An entry kept under 6 must not
        // be copied into a thread map labelled 5, so it counts as a miss.
        if (it == entries_.end() || it->second.epoch != epoch) return nullptr;
        found = ThreadEntry{it->second.account, it->second.devices};
    }
    // Clearing costs little: the shared entries remain, and the next look-up copies them again
    // under the lock.
    if (t_kept.entries.size() >= kMaxThreadAccounts) t_kept.entries.clear();
    // The pointer lasts only until this thread's next Find, which may clear the map; callers copy
    // the value out at once. The wanted half can still be null, so they test it too.
    return &(t_kept.entries[user_id] = std::move(found));
}

std::optional<models::User> KeptAccounts::Account(std::uint64_t user_id) {
    if (!Current()) return std::nullopt;
    const ThreadEntry* e = Find(user_id, false);
    if (!e || !e->account) return std::nullopt;
    return *e->account;
}

std::optional<std::vector<models::Device>> KeptAccounts::Devices(std::uint64_t user_id) {
    if (!Current()) return std::nullopt;
    const ThreadEntry* e = Find(user_id, true);
    if (!e || !e->devices) return std::nullopt;
    return *e->devices;
}

std::uint64_t KeptAccounts::BeforeRead(Lease& lease) {
    if (sqlite_) {
        // Taken before the version is read, so the time spent on the check counts against its
        // validity.
        const std::int64_t started = NowNs();
        auto& q = lease.Prepared<DataVersion>(kDataVersion);
        q.Execute();
        q.Release();
        // Versions are compared per connection, since the number one connection reports says
        // nothing about another's.
        long long& seen = data_versions_.at(lease.position());
        if (seen != q.value) {
            ForgetAll();
            seen = q.value;
        }
        // A newer check may have been stored meanwhile; either start is covered.
        checked_at_ns_.store(started, std::memory_order_release);
    }
    // Loaded after any ForgetAll above; the older epoch would make Update throw the coming result
    // away.
    return epoch_.load(std::memory_order_acquire);
}

template <class F>
void KeptAccounts::Update(std::uint64_t user_id, std::uint64_t epoch, F&& set) {
    std::lock_guard lock(mu_);
    // Compared under the same mutex ForgetAll holds while raising the epoch, so no write can slip
    // in between this test and the insertion.
    if (epoch != epoch_.load(std::memory_order_acquire)) return;  // written meanwhile
    // Refreshing an account already in a full map does not empty it; only a new one does.
    if (entries_.size() >= kMaxAccounts && !entries_.count(user_id)) entries_.clear();
    Entry& e = entries_[user_id];
    // A newly created entry has epoch 0 and the counter starts at 1, so it is always set up here.
    // With equal epochs the other half survives: keeping devices leaves a kept account in place.
    if (e.epoch != epoch) e = Entry{epoch, nullptr, nullptr};
    set(e);
}

void KeptAccounts::KeepAccount(std::uint64_t user_id, std::uint64_t epoch, const models::User& user) {
    // Copied before the mutex is taken; afterwards threads share this one immutable object.
    auto kept = std::make_shared<const models::User>(user);
    Update(user_id, epoch, [&](Entry& e) { e.account = std::move(kept); });
}

void KeptAccounts::KeepDevices(std::uint64_t user_id, std::uint64_t epoch,
                               const std::vector<models::Device>& devices) {
    auto kept = std::make_shared<const std::vector<models::Device>>(devices);
    Update(user_id, epoch, [&](Entry& e) { e.devices = std::move(kept); });
}

void KeptAccounts::ForgetAll() {
    // Declared outside the locked block so that the old entries are freed after the mutex is
    // released.
    std::unordered_map<std::uint64_t, Entry> dropped;
    {
        std::lock_guard lock(mu_);
        epoch_.fetch_add(1, std::memory_order_acq_rel);
        dropped.swap(entries_);
    }
}

// ---- PostgreSQL listener ---------------------------------------------------------

void KeptAccounts::Listen(const std::string& dsn) {
    if (sqlite_ || listener_.joinable()) return;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return;  // nothing kept is ever given: every look-up reads the database
    listener_ = std::thread([this, dsn] { ListenLoop(dsn); });
}

void KeptAccounts::StopListening() {
    if (!listener_.joinable()) return;
    stop_.store(true);
    // Nothing reads the descriptor, so it stays readable after this write and also ends a wait
    // that begins later.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    // Joined before the descriptor is closed, as the loop may still be polling it.
    listener_.join();
    ::close(wake_fd_);
    wake_fd_ = -1;
}

namespace {

// Waits up to `timeout` for the connection's socket or the wake descriptor;
// false when woken to stop.
bool WaitReadable(int socket, int wake_fd, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    // A timeout, a poll error and socket activity all return true; the caller then lets libpq find
    // out what happened.
    return !(n > 0 && (fds[1].revents & POLLIN));
}

// Sleeps `timeout` unless woken to stop; false when woken.
bool Pause(int wake_fd, std::chrono::milliseconds timeout) {
    pollfd fd{wake_fd, POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0;
}

}  // namespace

void KeptAccounts::ListenLoop(const std::string& dsn) {
    // Limits the log to one warning per outage, however many retries fail.
    bool reported = false;
    while (!stop_.load()) {
        PGconn* conn = PQconnectdb(dsn.c_str());
        bool up = conn && PQstatus(conn) == CONNECTION_OK;
        if (up) {
            // Has to succeed before the ForgetAll below: earlier commits are covered by the
            // forgetting, later ones by a notification.
            PGresult* r = PQexec(conn, "LISTEN larkhome_accounts");
            up = r && PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
        }
        if (up && PQsetnonblocking(conn, 1) != 0) up = false;
        if (!up) {
            if (!reported)
                spdlog::warn("⚠️ 账号变更监听连接失败: {}", conn ? PQerrorMessage(conn) : "out of memory");
            reported = true;
            if (conn) PQfinish(conn);
            if (!Pause(wake_fd_, std::chrono::seconds(1))) return;
            continue;
        }
        reported = false;
        // Whatever changed while nobody listened is unknown: start afresh.
        ForgetAll();
        // A fresh connection counts as just heard, so kept answers are allowed before the first
        // heartbeat.
        heard_at_ns_.store(NowNs(), std::memory_order_release);
        listening_.store(true, std::memory_order_release);
        const int socket = PQsocket(conn);
        std::int64_t asked_at = 0;  // when the outstanding heartbeat was sent; 0 = none
        std::int64_t next_beat = NowNs() + std::chrono::nanoseconds(kHeartbeat).count();
        bool healthy = true;
        while (healthy && !stop_.load()) {
            const std::int64_t now = NowNs();
            if (asked_at == 0 && now >= next_beat) {
                if (PQsendQuery(conn, "SELECT 1") != 1) break;
                asked_at = now;
            }
            // Current gives up earlier than this. With the last answered beat sent at 0 ms and the
            // next, unanswered, at 250 ms, kept answers stop at 1000 ms and the connection is
            // dropped after 1250 ms.
            if (asked_at != 0 && now - asked_at > std::chrono::nanoseconds(kListenerSilence).count()) break;
            if (PQflush(conn) < 0) break;
            if (!WaitReadable(socket, wake_fd_, kHeartbeat)) break;
            if (PQconsumeInput(conn) != 1) break;
            bool changed = false;
            while (PGnotify* n = PQnotifies(conn)) {
                changed = true;
                PQfreemem(n);
            }
            if (changed) {
                ForgetAll();
                // Raised after the forgetting, so whoever sees the new count knows the old entries
                // are gone. Several notifications read together count once.
                notifications_.fetch_add(1, std::memory_order_acq_rel);
            }
            while (asked_at != 0 && !PQisBusy(conn)) {
                PGresult* r = PQgetResult(conn);
                // Null ends the query; only after it may the next heartbeat be sent. The row of
                // "SELECT 1" arrives in the pass before.
                if (!r) {
                    // Notifications the server had before answering came first.
                    heard_at_ns_.store(asked_at, std::memory_order_release);
                    asked_at = 0;
                    next_beat = NowNs() + std::chrono::nanoseconds(kHeartbeat).count();
                    break;
                }
                if (PQresultStatus(r) != PGRES_TUPLES_OK) healthy = false;
                PQclear(r);
            }
        }
        // Answers are switched off before the entries are dropped, and both before the pause that
        // precedes reconnecting.
        listening_.store(false, std::memory_order_release);
        ForgetAll();
        if (!stop_.load()) spdlog::warn("⚠️ 账号变更监听连接中断: {}", PQerrorMessage(conn));
        PQfinish(conn);
        if (!stop_.load() && !Pause(wake_fd_, std::chrono::milliseconds(200))) return;
    }
}

}  // namespace larkhome::server::database
