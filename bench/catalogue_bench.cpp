// Catalogue sync and listing through the real relay: a scripted desktop
// reports a large catalogue (new, the same again, then several times with
// every row changed) while phones register; after each changed sync the first
// request of every listing case is timed (every filter in every order at its
// first, a middle and its last page; keyword searches in every order), then
// every case again and again (p50 / p99).
//
//   catalogue_bench [items=100000] [pg_dsn] [rounds=100] [syncs=3]
//   (no DSN: a SQLite file in a temp folder)
#include "catalogue_cases.h"
#include "relay_harness.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

using namespace larkhome;
using namespace larkhome::relay_harness;
using larkhome::bench::ListingCase;
using larkhome::bench::Percentile;
namespace fs = std::filesystem;

namespace {

std::vector<ResourceItem> MakeCatalogue(std::size_t n, const std::string& device_id, int version) {
    std::vector<ResourceItem> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto b = bench::MakeBenchRow(i, version);
        ResourceItem it;
        it.id = std::move(b.id);
        it.device_id = device_id;
        it.name = std::move(b.name);
        it.folder = std::move(b.folder);
        it.type = std::move(b.type);
        it.path = std::move(b.path);
        it.size = b.size;
        it.mime_type = std::move(b.mime_type);
        it.duration = b.duration;
        items.push_back(std::move(it));
    }
    return items;
}

std::string Target(const ListingCase& c) {
    std::string t = "/api/v1/resources?page=" + std::to_string(c.page);
    if (!c.type.empty()) t += "&type=" + c.type;
    if (!c.folder.empty()) t += "&folder=" + c.folder;
    if (!c.device.empty()) t += "&device_id=" + c.device;
    if (!c.sort.empty()) t += "&sort=" + c.sort;
    if (!c.keyword.empty()) {
        std::string k = c.keyword;
        std::replace(k.begin(), k.end(), ' ', '+');
        t += "&keyword=" + k;
    }
    return t;
}

std::size_t Occurrences(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// Sends the catalogue and waits for the relay's success line for it; seconds
// until the relay had read the list (its "received" line) and until it was stored.
std::pair<double, double> TimeSync(RelayProcess& relay, ScriptedDesktop& desktop,
                                   const std::vector<ResourceItem>& items, std::size_t lines_before) {
    const std::string received = "资源数=" + std::to_string(items.size());
    const std::string done = "成功同步 " + std::to_string(items.size()) + " 个资源";
    const auto start = std::chrono::steady_clock::now();
    auto since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    desktop.SyncCatalogue(items);
    std::printf("  message built and queued by the scripted desktop after %.2f s\n", since());
    double read = -1;
    if (WaitFor([&] { return Occurrences(relay.log(), received) > lines_before; }, 300s)) read = since();
    if (!WaitFor([&] { return Occurrences(relay.log(), done) > lines_before; }, 300s)) return {read, -1};
    return {read, since()};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const std::string pg_dsn = argc > 2 ? argv[2] : "";
    const fs::path dir = fs::temp_directory_path() / ("larkhome-catbench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::map<std::string, std::string> env;
    if (!pg_dsn.empty()) env["PG_DSN"] = pg_dsn;
    RelayProcess relay(LARKHOME_SERVER_BINARY, dir, env);
    const std::string token = RegisterAndLogin(relay.port(), "catbench" + std::to_string(::getpid()));
    ScriptedDesktop::Options options;
    options.device_id = "bench-desk";
    ScriptedDesktop desktop(relay.port(), token, options);
    if (desktop.Connect() != 101) {
        std::cerr << "tunnel refused\n";
        return 1;
    }
    std::printf("database: %s, %zu items\n", pg_dsn.empty() ? "SQLite" : "PostgreSQL", n);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 100;
    const int syncs = argc > 4 ? std::atoi(argv[4]) : 3;

    // Phones register new accounts for as long as the syncs run.
    std::atomic<bool> syncing{true};
    std::map<int, int> statuses;
    std::vector<double> register_ms;
    std::thread phones([&] {
        for (int i = 0; syncing; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            json::Json body = {{"username", "phone" + std::to_string(::getpid()) + "_" + std::to_string(i)},
                               {"password", "secret123"}};
            auto r = Http(relay.port(), "POST", "/api/v1/auth/register",
                          {{"Content-Type", "application/json"}}, body.dump());
            register_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            ++statuses[r.status];
        }
    });
    const auto cases = bench::ListingCases(n, options.device_id);
    auto get = [&](const std::string& target, int* bad = nullptr) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = Http(relay.port(), "GET", target, Bearer(token));
        if (bad && r.status != 200) ++*bad;
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    std::size_t done_syncs = 0;
    auto sync = [&](int version) {
        return TimeSync(relay, desktop, MakeCatalogue(n, options.device_id, version), done_syncs++);
    };
    const auto fresh = sync(0);
    const auto same = sync(0);
    std::printf(
        "sync of %zu new items: %.2f s (list read after %.2f s); the same catalogue again: %.2f s (read "
        "after %.2f s)\n",
        n, fresh.second, fresh.first, same.second, same.first);
    // Every order in use from here on, as for a phone that has paged and searched in each.
    for (const ListingCase& c : cases) (void)get(Target(c));
    std::vector<double> changed;
    std::map<std::string, std::vector<double>> first;
    int bad = 0;
    for (int s = 1; s <= syncs; ++s) {
        const auto t = sync(s);
        changed.push_back(t.second);
        std::printf("sync with every row changed: %.2f s (list read after %.2f s)\n", t.second, t.first);
        for (const ListingCase& c : cases) first[c.name].push_back(get(Target(c), &bad));
    }
    syncing = false;
    phones.join();
    std::printf("every row changed, median of %d: %.2f s\n", syncs, Percentile(changed, 0.5));
    std::printf("registrations during the syncs:");
    for (auto& [status, count] : statuses) std::printf(" %d x%d", count, status);
    std::printf(" (p50 %.0f ms, max %.0f ms)\n", Percentile(register_ms, 0.5), Percentile(register_ms, 1.0));

    const std::string user_id = std::to_string(
        Http(relay.port(), "GET", "/api/v1/auth/me", Bearer(token)).json()["id"].get<std::uint64_t>());
    std::vector<std::pair<std::string, std::string>> others = {
        {"folders summary", "/api/v1/folders"},
        {"devices", "/api/v1/devices"},
        {"one resource by id", "/api/v1/resources/u" + user_id + "_res_" + std::to_string(n / 2)},
        {"profile (guard + account)", "/api/v1/auth/me"},
    };
    // A fresh connection per request, as before.
    std::printf(
        "\n| case | first after a changed sync: median (max) ms | p50 ms | p99 ms |\n|---|---|---|---|\n");
    for (const ListingCase& c : cases) {
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) ms.push_back(get(Target(c), &bad));
        std::printf("| %s | %.1f (%.1f) | %.1f | %.1f |\n", c.name.c_str(), Percentile(first[c.name], 0.5),
                    Percentile(first[c.name], 1.0), Percentile(ms, 0.5), Percentile(ms, 0.99));
    }
    for (const auto& [name, target] : others) {
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) ms.push_back(get(target, &bad));
        std::printf("| %s | | %.1f | %.1f |\n", name.c_str(), Percentile(ms, 0.5), Percentile(ms, 0.99));
    }
    if (bad) std::printf("requests that failed: %d\n", bad);
    desktop.Close();
    relay.Stop();
    fs::remove_all(dir);
    return bad ? 1 : 0;
}
