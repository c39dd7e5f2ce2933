// The catalogue store on its own (no HTTP, no tunnel): a second desktop's
// few rows synced first, then a large catalogue synced new, again unchanged
// and then several times with every row changed; after each changed sync the
// first keyword search in size order and then the first request of every
// listing case is timed (every filter in every order at its first, a middle
// and its last page, deep pages, the second desktop's rare values, and
// keyword searches in every order), then re-syncs where every id is new,
// then every case with the catalogue unchanged (p50 / p99), then the first
// request after writes the store did not make itself: another relay
// process's sync of another account, and a write by hand.
//
//   catalogue_store_bench [items=100000] [pg_dsn] [rounds=100] [syncs=3] [only]
//   (no DSN: a SQLite file in a temp folder; rounds 0: the syncs alone; only:
//   the table's cases whose name holds this text)
#include "catalogue_cases.h"
#include "database/account_store.h"
#include "database/catalogue_store.h"
#include "database/db.h"
#include "handlers/catalogue_query.h"
#include "http/blocking.h"
#include "memory_trim.h"

#include <soci/soci.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using namespace larkhome::server;
using larkhome::bench::ListingCase;
using larkhome::bench::Percentile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<models::Resource> MakeRows(std::size_t n, std::uint64_t user, const std::string& device,
                                       int version, std::size_t id_base = 0, bool old = false) {
    std::vector<models::Resource> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto b =
            old ? larkhome::bench::MakeOldRow(i) : larkhome::bench::MakeBenchRow(i, version, id_base);
        models::Resource& r = rows[i];
        r.ID = "u" + std::to_string(user) + "_" + b.id;
        r.UserID = user;
        r.DeviceID = device;
        r.Folder = b.folder;
        r.Name = b.name;
        r.Type = b.type;
        r.Path = b.path;
        r.Size = b.size;
        r.MimeType = b.mime_type;
        r.Duration = b.duration;
    }
    return rows;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

database::DBConfig BenchConfig(const std::string& pg_dsn, const fs::path& sqlite_file) {
    database::DBConfig config;
    config.pool_size = 4;
    if (pg_dsn.empty()) {
        config.use_sqlite = true;
        config.sqlite_path = sqlite_file.string();
    } else {
        config.pg_dsn = pg_dsn;
    }
    return config;
}

// Another relay process on the same database: this program again, with its
// own handle, pools, kept results and memory, syncing the rows a line on its
// input names ("user device rows version") and answering "done" on file
// descriptor 3 (its standard output holds its log) when the sync has returned.
// Phones search through it too, in every order.
int RunWriter(const std::string& pg_dsn, const fs::path& sqlite_file) {
    TuneRelayAllocator();
    http::BlockingPool background(2);
    auto db = database::InitDB(BenchConfig(pg_dsn, sqlite_file), &background);
    unsigned long long user = 0;
    char device[128];
    std::size_t n = 0;
    int version = 0;
    std::FILE* reply = ::fdopen(3, "w");
    if (!reply) return 1;
    std::set<unsigned long long> searched;
    while (std::scanf("%llu %127s %zu %d", &user, device, &n, &version) == 4) {
        if (searched.insert(user).second) {
            for (const char* sort : {"", "name", "size"}) {
                database::CatalogueQuery q;
                q.keyword = "track 1";
                q.order_by = handlers::SortClause(sort);
                q.page_size = 100;
                (void)db->catalogue().List(user, q);
            }
        }
        auto rows = MakeRows(n, user, device, version);
        db->catalogue().Replace(user, device, rows);
        std::fprintf(reply, "done\n");
        std::fflush(reply);
    }
    return 0;
}

class OtherProcess {
public:
    OtherProcess(const std::string& pg_dsn, const fs::path& sqlite_file) {
        int to[2], from[2];
        if (::pipe(to) != 0 || ::pipe(from) != 0) throw std::runtime_error("pipe");
        const std::string file = sqlite_file.string();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(to[0], STDIN_FILENO);
            ::dup2(from[1], 3);
            for (int fd : {to[0], to[1], from[0], from[1]})
                if (fd != 3) ::close(fd);
            ::execl("/proc/self/exe", "catalogue_store_bench", "--writer", pg_dsn.c_str(), file.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        in_ = ::fdopen(to[1], "w");
        out_ = ::fdopen(from[0], "r");
    }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;
    ~OtherProcess() {
        std::fclose(in_);  // its input ends: it returns
        std::fclose(out_);
        ::waitpid(pid_, nullptr, 0);
    }
    void Replace(std::uint64_t user, const std::string& device, std::size_t n, int version) {
        std::fprintf(in_, "%llu %s %zu %d\n", static_cast<unsigned long long>(user), device.c_str(), n,
                     version);
        std::fflush(in_);
        char line[32];
        if (!std::fgets(line, sizeof line, out_) || std::string(line) != "done\n")
            throw std::runtime_error("the other process ended");
    }

private:
    pid_t pid_ = -1;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
};

database::CatalogueQuery QueryOf(const ListingCase& c) {
    database::CatalogueQuery q;
    q.type = c.type;
    q.folder = c.folder;
    q.device_id = c.device;
    q.keyword = c.keyword;
    q.order_by = handlers::SortClause(c.sort);
    q.page = c.page;
    q.page_size = 100;
    return q;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--writer") return RunWriter(argv[2], argv[3]);
    TuneRelayAllocator();  // the copies' large buffers are allocated as in the relay
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const std::string pg_dsn = argc > 2 ? argv[2] : "";
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 100;
    const int syncs = argc > 4 ? std::atoi(argv[4]) : 3;
    const std::string only = argc > 5 ? argv[5] : "";
    const fs::path dir = fs::temp_directory_path() / ("larkhome-storebench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const database::DBConfig config = BenchConfig(pg_dsn, dir / "bench.db");
    http::BlockingPool background(2);  // the statistics refresh runs beside the timed work, as in the relay
    auto db = database::InitDB(config, &background);
    models::User user;
    user.Username = "storebench" + std::to_string(::getpid());
    user.PasswordHash = "x";
    db->accounts().Create(user);
    const std::string device = "bench-desk";
    std::printf("database: %s, %zu rows\n", pg_dsn.empty() ? "SQLite" : "PostgreSQL", n);
    auto& catalogue = db->catalogue();
    const std::string old_device = "old-desk";
    auto sync = [&](int version, std::size_t id_base = 0) {
        auto rows = MakeRows(n, user.ID, device, version, id_base);
        const auto t0 = Clock::now();
        catalogue.Replace(user.ID, device, rows);
        return Ms(Clock::now() - t0);
    };
    const auto cases = larkhome::bench::ListingCases(n, device, old_device);
    auto run = [&](const ListingCase& c) {
        const auto t0 = Clock::now();
        (void)catalogue.List(user.ID, QueryOf(c));
        return Ms(Clock::now() - t0);
    };

    // The second desktop synced long before: its few rows are the oldest.
    {
        auto old_rows = MakeRows(larkhome::bench::kOldRows, user.ID, old_device, 0, 0, true);
        catalogue.Replace(user.ID, old_device, old_rows);
    }
    std::printf("sync, new rows: %.0f ms\n", sync(0));
    std::printf("sync, the same rows again: %.0f ms\n", sync(0));
    // A search in an order no search of this account used yet: the database's scan.
    for (const ListingCase& c : cases) {
        if (c.keyword == "track 9999" && c.sort == "name") {
            const auto answered = catalogue.other_order_answers();
            const double ms = run(c);
            std::printf("first keyword search ever in another order (sort=name): %.1f ms (%s)\n", ms,
                        catalogue.other_order_answers() > answered ? "from the default order's copy"
                                                                   : "the database's scan");
        }
    }
    // Every order in use from here on, as for a phone that has paged and searched in each.
    for (const ListingCase& c : cases) (void)run(c);
    const ListingCase* size_search = nullptr;
    for (const ListingCase& c : cases)
        if (c.keyword == "track 9999" && c.sort == "size") size_search = &c;
    std::vector<double> changed_syncs, size_search_first;
    std::map<std::string, std::vector<double>> first;
    for (int s = 1; s <= syncs; ++s) {
        changed_syncs.push_back(sync(s));
        size_search_first.push_back(run(*size_search));
        for (const ListingCase& c : cases) first[c.name].push_back(run(c));
    }
    std::printf("sync, every row changed (%d runs):", syncs);
    for (double ms : changed_syncs) std::printf(" %.0f", ms);
    std::printf(" ms, median %.0f ms\n", Percentile(changed_syncs, 0.5));
    std::printf("first keyword search sort=size (11 matches) right after each of those syncs:");
    for (double ms : size_search_first) std::printf(" %.1f", ms);
    std::printf(" ms\n");
    std::vector<double> new_id_syncs;
    for (int s = 1; s <= std::max(1, syncs - 1); ++s) new_id_syncs.push_back(sync(syncs + s, n * s));
    std::printf("sync, every id new (%zu runs):", new_id_syncs.size());
    for (double ms : new_id_syncs) std::printf(" %.0f", ms);
    std::printf(" ms, median %.0f ms\n", Percentile(new_id_syncs, 0.5));

    if (rounds <= 0) {  // the syncs alone
        db->accounts().DeleteCompletely(user.ID);
        fs::remove_all(dir);
        return 0;
    }
    // Another relay process on the same database syncs another account's
    // desktop: this account's kept results stay current.
    OtherProcess other(pg_dsn, dir / "bench.db");
    models::User neighbour;
    neighbour.Username = "storebench-other" + std::to_string(::getpid());
    neighbour.PasswordHash = "x";
    db->accounts().Create(neighbour);
    int other_version = 0;
    auto other_write = [&] { other.Replace(neighbour.ID, "other-desk", 20, ++other_version); };
    // A write no store made (by hand): the catalogue's revision raised with
    // no account named, so every kept result expires.
    auto outside_write = [&] {
        soci::session sql(db->pool());
        sql << "UPDATE resources SET size = size WHERE id = ''";  // PostgreSQL's trigger raises the revision
        // SQLite tells nobody of a plain write: whoever writes by hand raises it too.
        if (pg_dsn.empty()) sql << "UPDATE catalogue_revision SET n = n + 1 WHERE id = 1";
    };
    const int outside_rounds = std::max(3, rounds / 20);
    std::printf(
        "\n| case | first after a changed sync: median (max) ms | p50 ms | p99 ms | after another process's "
        "sync of another account: p50 (max) ms | after a write by hand: p50 (max) ms | total "
        "|\n|---|---|---|---|---|---|---|\n");
    std::set<std::string> orders_in_use;
    for (const ListingCase& c : cases) orders_in_use.insert(QueryOf(c).order_by);
    for (const ListingCase& c : cases) {
        if (c.name.find(only) == std::string::npos) continue;
        const database::CatalogueQuery q = QueryOf(c);
        // Once the case's total and every order's copy are kept again (a
        // search in each order makes its copy after a write by hand), so
        // their making does not share the machine with the timed requests.
        auto settle = [&] {
            (void)run(c);
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            for (const std::string& order : orders_in_use) {
                database::CatalogueQuery search;
                search.keyword = "track 9999";
                search.order_by = order;
                while (!catalogue.SearchCopyKept(user.ID, order) && Clock::now() < deadline) {
                    (void)catalogue.List(user.ID, search);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (!catalogue.SearchCopyKept(user.ID, order))
                    std::printf("(case %s: the copy in order %s was not made again within 30 s)\n",
                                c.name.c_str(), order.c_str());
            }
        };
        settle();
        std::vector<double> kept, neighbour_wrote, outside;
        for (int i = 0; i < rounds; ++i) kept.push_back(run(c));
        // The first stamped write after one by hand (the last case's) counts
        // as a change of every account: once, untimed.
        other_write();
        settle();
        for (int i = 0; i < outside_rounds; ++i) {
            other_write();
            neighbour_wrote.push_back(run(c));
            settle();
        }
        for (int i = 0; i < outside_rounds; ++i) {
            outside_write();
            outside.push_back(run(c));
            settle();
        }
        const long long total = catalogue.List(user.ID, q).total;
        std::printf("| %s | %.2f (%.2f) | %.2f | %.2f | %.2f (%.2f) | %.2f (%.2f) | %lld |\n", c.name.c_str(),
                    Percentile(first[c.name], 0.5), Percentile(first[c.name], 1.0), Percentile(kept, 0.5),
                    Percentile(kept, 0.99), Percentile(neighbour_wrote, 0.5),
                    Percentile(neighbour_wrote, 1.0), Percentile(outside, 0.5), Percentile(outside, 1.0),
                    total);
    }
    {
        std::vector<double> kept, outside;
        for (int i = 0; i < rounds; ++i) {
            auto t0 = Clock::now();
            (void)catalogue.Folders(user.ID, "");
            kept.push_back(Ms(Clock::now() - t0));
        }
        for (int i = 0; i < outside_rounds; ++i) {
            outside_write();
            auto t0 = Clock::now();
            (void)catalogue.Folders(user.ID, "");
            outside.push_back(Ms(Clock::now() - t0));
        }
        std::printf("| folders summary | | %.2f | %.2f | | %.2f (%.2f) | |\n", Percentile(kept, 0.5),
                    Percentile(kept, 0.99), Percentile(outside, 0.5), Percentile(outside, 1.0));
    }
    {
        std::vector<double> ms;
        for (int i = 0; i < rounds * 10; ++i) {
            const auto t0 = Clock::now();
            (void)db->accounts().IsActive(user.ID);
            ms.push_back(Ms(Clock::now() - t0));
        }
        std::printf("| request guard (account active) | | %.3f | %.3f | | | |\n", Percentile(ms, 0.5),
                    Percentile(ms, 0.99));
    }
    db->accounts().DeleteCompletely(neighbour.ID);
    db->accounts().DeleteCompletely(user.ID);
    fs::remove_all(dir);
    return 0;
}
