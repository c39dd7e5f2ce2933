// The catalogue store on its own (no HTTP, no tunnel): a large catalogue
// replaced twice, then each listing query timed (p50 / p99).
//
//   catalogue_store_bench [items=100000] [pg_dsn]   (no DSN: a SQLite file in a temp folder)
#include "database/account_store.h"
#include "database/catalogue_store.h"
#include "database/db.h"

#include <soci/soci.h>
#include "http/blocking.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace larkhome::server;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<models::Resource> MakeRows(std::size_t n, std::uint64_t user, const std::string& device) {
    static const char* kinds[] = {"audio", "video", "image", "file"};
    static const char* exts[] = {".mp3", ".mp4", ".jpg", ".pdf"};
    std::vector<models::Resource> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        models::Resource& r = rows[i];
        const std::size_t k = i % 4;
        r.ID = "u" + std::to_string(user) + "_res_" + std::to_string(i);
        r.UserID = user;
        r.DeviceID = device;
        r.Folder = "Folder" + std::to_string(i % 200);
        r.Name = "Track " + std::to_string(i) + " - Artist " + std::to_string(i % 977) + exts[k];
        r.Type = kinds[k];
        r.Path = "/home/bench/Larkhome/" + r.Folder + "/" + r.Name;
        r.Size = static_cast<std::int64_t>((i * 7919) % 50'000'000);
        r.MimeType = "application/octet-stream";
    }
    return rows;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const std::string pg_dsn = argc > 2 ? argv[2] : "";
    const fs::path dir = fs::temp_directory_path() / ("larkhome-storebench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    database::DBConfig config;
    config.pool_size = 4;
    if (pg_dsn.empty()) {
        config.use_sqlite = true;
        config.sqlite_path = (dir / "bench.db").string();
    } else {
        config.pg_dsn = pg_dsn;
    }
    http::BlockingPool background(2);  // the statistics refresh runs beside the timed work, as in the relay
    auto db = database::InitDB(config, &background);
    models::User user;
    user.Username = "storebench" + std::to_string(::getpid());
    user.PasswordHash = "x";
    db->accounts().Create(user);
    std::printf("database: %s, %zu rows\n", pg_dsn.empty() ? "SQLite" : "PostgreSQL", n);

    for (const char* what : {"new rows", "the same rows again (replace)"}) {
        auto rows = MakeRows(n, user.ID, "bench-desk");
        const auto t0 = Clock::now();
        db->catalogue().Replace(user.ID, "bench-desk", rows);
        std::printf("replace, %s: %.0f ms\n", what, Ms(Clock::now() - t0));
    }

    struct Case {
        const char* name;
        database::CatalogueQuery q;
    };
    auto query = [](auto&& edit) {
        database::CatalogueQuery q;
        edit(q);
        return q;
    };
    const std::vector<Case> cases = {
        {"newest first", query([](auto&) {})},
        {"deep page (400)", query([](auto& q) { q.page = 400; })},
        {"sort=name", query([](auto& q) { q.order_by = "LOWER(name) ASC"; })},
        {"sort=size", query([](auto& q) { q.order_by = "size DESC"; })},
        {"type=audio", query([](auto& q) { q.type = "audio"; })},
        {"folder=Folder17", query([](auto& q) { q.folder = "Folder17"; })},
        {"device_id", query([](auto& q) { q.device_id = "bench-desk"; })},
        {"keyword (11 matches)", query([](auto& q) { q.keyword = "track 9999"; })},
        {"keyword (no match)", query([](auto& q) { q.keyword = "zzzz"; })},
    };
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
    // "changed": the catalogue changed before every request, so no kept total or summary is used.
    std::printf("\n| query | p50 ms | p99 ms | p50 ms changed | p99 ms changed | total |\n|---|---|---|---|---|---|\n");
    // Keyword searches: the copy the "changed" search starts making in the
    // background is waited for before the next kept one; the time from that
    // search's start until the copy is kept is the copy's making.
    std::vector<double> copy_made;
    auto time_it = [&](const char* name, auto&& call, const std::string* search_order = nullptr) {
        std::vector<double> ms, changed;
        long long total = 0;
        auto changed_at = Clock::now();
        if (search_order) (void)call();  // starts the first copy
        for (int i = 0; i < rounds; ++i) {
            if (search_order) {
                while (!db->catalogue().SearchCopyKept(user.ID, *search_order))
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                if (i > 0) copy_made.push_back(Ms(Clock::now() - changed_at));
            }
            auto t0 = Clock::now();
            total = call();
            ms.push_back(Ms(Clock::now() - t0));
            {
                // As any committed write of resources does, whichever process made it.
                soci::session sql(db->pool());
                sql << "UPDATE catalogue_revision SET n = n + 1 WHERE id = 1";
            }
            t0 = changed_at = Clock::now();
            (void)call();
            changed.push_back(Ms(Clock::now() - t0));
        }
        std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %lld |\n", name, Percentile(ms, 0.5), Percentile(ms, 0.99),
                    Percentile(changed, 0.5), Percentile(changed, 0.99), total);
    };
    for (const Case& c : cases) {
        time_it(
            c.name, [&] { return db->catalogue().List(user.ID, c.q).total; },
            c.q.keyword.empty() ? nullptr : &c.q.order_by);
    }
    if (!copy_made.empty()) {
        std::printf("| keyword copy made (from the changed search's start) | %.2f | %.2f | |\n",
                    Percentile(copy_made, 0.5), Percentile(copy_made, 0.99));
    }
    time_it("folders summary",
            [&] { return static_cast<long long>(db->catalogue().Folders(user.ID, "").size()); });
    {
        std::vector<double> ms;
        for (int i = 0; i < rounds * 10; ++i) {
            const auto t0 = Clock::now();
            (void)db->accounts().IsActive(user.ID);
            ms.push_back(Ms(Clock::now() - t0));
        }
        std::printf("| request guard (account active) | %.3f | %.3f | |\n", Percentile(ms, 0.5), Percentile(ms, 0.99));
    }
    db->accounts().DeleteCompletely(user.ID);
    fs::remove_all(dir);
    return 0;
}
