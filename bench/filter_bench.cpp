// The window's list rebuild over a large catalogue: filter (tab, search), sort, audio and image
// lists and the sidebar counts, as run before a frame when the list is dirty. First the share
// of the scan job: the catalogue's orders and counts, worked out once per scan.
// Usage: filter_bench [items] [runs]   (defaults: 100000 items, 15 runs; prints medians in ms)
#include "app/resource_filter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace larkhome;
using namespace larkhome::app;

namespace {

std::vector<ResourceItem> make_catalogue(std::size_t n) {
    static const char* kTypes[] = {"audio", "audio", "audio", "image", "image", "video", "file"};
    static const char* kExt[] = {"mp3", "flac", "m4a", "jpg", "png", "mp4", "pdf"};
    static const char* kWords[] = {"Song", "Übung", "Live", "周杰伦", "Track", "Émile", "Holiday", "IMG"};
    std::vector<ResourceItem> items;
    items.reserve(n);
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const std::size_t k = (seed >> 33) % 7;
        ResourceItem r;
        r.id = "res_" + std::to_string(i);
        r.name = std::string(kWords[(seed >> 20) % 8]) + " " + std::to_string((seed >> 40) % 100000) + "." +
                 kExt[k];
        r.folder = std::string("Folder ") + std::to_string((seed >> 12) % 800);
        r.type = kTypes[k];
        r.path = "/home/user/Larkhome/" + r.folder + "/" + r.name;
        r.size = (seed >> 16) % (50ull << 20);
        items.push_back(std::move(r));
    }
    return items;
}

// This thread's CPU time: on a shared, loaded machine it leaves out the time spent waiting for a
// core, which the wall clock counts.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Medians {
    double wall_ms;
    double cpu_ms;
};

// Medians of `runs` calls of `step()`, which returns a number to keep the work alive.
template <class Step>
Medians measure(int runs, Step step) {
    std::vector<double> wall, cpu;
    std::size_t sink = 0;
    for (int i = 0; i < runs; ++i) {
        const double cpu_start = thread_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        sink += step();
        const auto end = std::chrono::steady_clock::now();
        cpu.push_back(thread_cpu_ms() - cpu_start);
        wall.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    if (sink == 0) std::fputs("", stderr);
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
    const auto items = make_catalogue(n);
    struct Case {
        const char* name;
        ListQuery query;
    };
    const Case cases[] = {
        {"all, scan order", ListQuery{NavTab::All, SortMode::Recent, std::nullopt, ""}},
        {"all, by name", ListQuery{NavTab::All, SortMode::Name, std::nullopt, ""}},
        {"all, largest first", ListQuery{NavTab::All, SortMode::SizeDesc, std::nullopt, ""}},
        {"audio, search \"song\"", ListQuery{NavTab::Audio, SortMode::Recent, std::nullopt, "song"}},
        {"all, search \"folder 1\", by name",
         ListQuery{NavTab::All, SortMode::Name, std::nullopt, "folder 1"}},
    };
    std::printf("list rebuild over %zu items, median of %d runs (wall / thread CPU)\n", n, runs);
    // The records are copied before the clock starts and freed after it stops: the scan job
    // hands over its own vector and the catalogue lives on. Fewer runs: each holds a copy.
    const int prepare_runs = std::min(runs, 5);
    std::vector<std::vector<ResourceItem>> copies(static_cast<std::size_t>(prepare_runs), items);
    std::vector<ResourceList> made;
    made.reserve(copies.size());
    const Medians prepared = measure(prepare_runs, [&] {
        made.emplace_back(std::move(copies[made.size()]));
        return made.back().name_order().size();
    });
    std::printf("  %-34s %8.2f ms  %8.2f ms\n", "catalogue (once per scan, off UI)", prepared.wall_ms,
                prepared.cpu_ms);
    made.clear();
    copies.clear();
    const ResourceList all(items);
    for (const auto& c : cases) {
        const Medians m = measure(runs, [&] {
            const ListCaches caches = build_list_caches(all, c.query);
            return caches.filtered->size() + caches.audio->size() + caches.images->size() + caches.counts[0];
        });
        std::printf("  %-34s %8.2f ms  %8.2f ms\n", c.name, m.wall_ms, m.cpu_ms);
    }
    return 0;
}
