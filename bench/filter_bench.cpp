// The window's list rebuild over a large catalogue: filter (tab, search), sort, audio and image
// lists and the sidebar counts, as run before a frame when the list is dirty.
// Usage: filter_bench [items] [runs]   (defaults: 100000 items, 15 runs; prints medians in ms)
#include "app/resource_filter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
        r.name = std::string(kWords[(seed >> 20) % 8]) + " " + std::to_string((seed >> 40) % 100000) +
                 "." + kExt[k];
        r.folder = std::string("Folder ") + std::to_string((seed >> 12) % 800);
        r.type = kTypes[k];
        r.path = "/home/user/Larkhome/" + r.folder + "/" + r.name;
        r.size = (seed >> 16) % (50ull << 20);
        items.push_back(std::move(r));
    }
    return items;
}

double median_ms(const std::vector<ResourceItem>& all, const ListQuery& query, int runs) {
    std::vector<double> times;
    std::size_t sink = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ListCaches caches = build_list_caches(all, query);
        const auto end = std::chrono::steady_clock::now();
        sink += caches.filtered->size() + caches.counts[0];
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    if (sink == 0) std::fputs("", stderr);
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
    const auto all = make_catalogue(n);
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
    std::printf("list rebuild over %zu items, median of %d runs\n", n, runs);
    for (const auto& c : cases) std::printf("  %-34s %8.2f ms\n", c.name, median_ms(all, c.query, runs));
    return 0;
}
