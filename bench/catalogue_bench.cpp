// Catalogue sync and listing through the real relay: a scripted desktop
// reports a large catalogue, phones register while it is being stored, and
// then the listing queries of the catalogue routes are timed (p50 / p99).
//
//   catalogue_bench [items=100000] [pg_dsn]     (no DSN: a SQLite file in a temp folder)
#include "relay_harness.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

using namespace larkhome;
using namespace larkhome::relay_harness;
namespace fs = std::filesystem;

namespace {

std::vector<ResourceItem> MakeCatalogue(std::size_t n, const std::string& device_id) {
    static const char* kinds[] = {"audio", "video", "image", "file"};
    static const char* mimes[] = {"audio/mpeg", "video/mp4", "image/jpeg", "application/pdf"};
    static const char* exts[] = {".mp3", ".mp4", ".jpg", ".pdf"};
    std::vector<ResourceItem> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        ResourceItem it;
        const std::size_t k = i % 4;
        const std::string folder = "Folder" + std::to_string(i % 200);
        it.id = "res_" + std::to_string(i);
        it.device_id = device_id;
        it.name = "Track " + std::to_string(i) + " - Artist " + std::to_string(i % 977) + exts[k];
        it.folder = folder;
        it.type = kinds[k];
        it.path = "/home/bench/Larkhome/" + folder + "/" + it.name;
        it.size = static_cast<std::int64_t>((i * 7919) % 50'000'000);
        it.mime_type = mimes[k];
        it.duration = k == 0 ? static_cast<std::int64_t>(i % 400) : 0;
        items.push_back(std::move(it));
    }
    return items;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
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
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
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
    const auto items = MakeCatalogue(n, options.device_id);
    std::printf("database: %s, %zu items\n", pg_dsn.empty() ? "SQLite" : "PostgreSQL", n);

    // Phones register new accounts for as long as the syncs run.
    std::atomic<bool> syncing{true};
    std::map<int, int> statuses;
    std::vector<double> register_ms;
    std::thread phones([&] {
        for (int i = 0; syncing; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            json::Json body = {{"username", "phone" + std::to_string(::getpid()) + "_" + std::to_string(i)},
                               {"password", "secret123"}};
            auto r = Http(relay.port(), "POST", "/api/v1/auth/register", {{"Content-Type", "application/json"}},
                          body.dump());
            register_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            ++statuses[r.status];
        }
    });
    const auto first = TimeSync(relay, desktop, items, 0);
    const auto again = TimeSync(relay, desktop, items, 1);  // replaces every row of the desktop
    syncing = false;
    phones.join();
    std::printf("sync of %zu new items: %.2f s (list read after %.2f s); the same catalogue again (replace): "
                "%.2f s (read after %.2f s)\n",
                n, first.second, first.first, again.second, again.first);
    std::printf("registrations during the syncs:");
    for (auto& [status, count] : statuses) std::printf(" %d x%d", count, status);
    std::printf(" (p50 %.0f ms, max %.0f ms)\n", Percentile(register_ms, 0.5), Percentile(register_ms, 1.0));

    const std::string user_id =
        std::to_string(Http(relay.port(), "GET", "/api/v1/auth/me", Bearer(token)).json()["id"].get<std::uint64_t>());
    struct Query {
        const char* name;
        std::string target;
    };
    const std::vector<Query> queries = {
        {"newest first (no parameters)", "/api/v1/resources"},
        {"deep page (page 400 of 100)", "/api/v1/resources?page=400"},
        {"sort=name", "/api/v1/resources?sort=name"},
        {"sort=size", "/api/v1/resources?sort=size"},
        {"type=audio", "/api/v1/resources?type=audio"},
        {"folder=Folder17", "/api/v1/resources?folder=Folder17"},
        {"device_id", "/api/v1/resources?device_id=bench-desk"},
        {"keyword (11 matches)", "/api/v1/resources?keyword=track%209999"},
        {"keyword (no match)", "/api/v1/resources?keyword=zzzz"},
        {"folders summary", "/api/v1/folders"},
        {"devices", "/api/v1/devices"},
        {"one resource by id", "/api/v1/resources/u" + user_id + "_res_" + std::to_string(n / 2)},
        {"profile (guard + account)", "/api/v1/auth/me"},
    };
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
    // "first": the first request after the syncs, which counts totals again or
    // scans while the keyword copy is made; it is inside p50 / p99 too.
    std::printf("\n| query | p50 ms | p99 ms | first ms |\n|---|---|---|---|\n");
    for (const Query& q : queries) {
        std::vector<double> ms;
        int bad = 0;
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            auto r = Http(relay.port(), "GET", q.target, Bearer(token));
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            if (r.status != 200) ++bad;
        }
        std::printf("| %s | %.1f | %.1f | %.1f |%s\n", q.name, Percentile(ms, 0.5), Percentile(ms, 0.99),
                    ms.empty() ? 0.0 : ms.front(), bad ? " (errors!)" : "");
    }
    desktop.Close();
    relay.Stop();
    fs::remove_all(dir);
    return 0;
}
