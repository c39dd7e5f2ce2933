#pragma once
// What both catalogue benchmarks sync and time: a catalogue of n rows whose
// every row changes from one version to the next, and the listing cases (every
// filter in every order at its first, a middle and its last page, and the
// deep pages either side of where the kept copy takes over; keyword searches
// in every order; with `old_device`, the rare values of a second desktop that
// synced its few rows first).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace larkhome::bench {

// One row of the bench catalogue, version `v`: the name and size change with
// the version (so a re-sync changes every row), the id, folder and kind do not.
struct BenchRow {
    std::string id, name, folder, type, path, mime_type;
    std::int64_t size = 0, duration = 0;
};

// `id_base` moves every id: a re-sync with another base has no id in common with the last.
inline BenchRow MakeBenchRow(std::size_t i, int version, std::size_t id_base = 0) {
    static const char* kinds[] = {"audio", "video", "image", "file"};
    static const char* mimes[] = {"audio/mpeg", "video/mp4", "image/jpeg", "application/pdf"};
    static const char* exts[] = {".mp3", ".mp4", ".jpg", ".pdf"};
    const std::size_t k = i % 4;
    BenchRow r;
    r.id = "res_" + std::to_string(i + id_base);
    r.folder = "Folder" + std::to_string(i % 200);
    r.name = "Track " + std::to_string(i) + " - Artist " + std::to_string(i % 977) + " v" +
             std::to_string(version) + exts[k];
    r.type = kinds[k];
    r.path = "/home/bench/Larkhome/" + r.folder + "/" + r.name;
    r.size = static_cast<std::int64_t>((i * 7919 + static_cast<std::size_t>(version) * 131) % 50'000'000);
    r.mime_type = mimes[k];
    r.duration = k == 0 ? static_cast<std::int64_t>(i % 400) : 0;
    return r;
}

struct ListingCase {
    std::string name;
    std::string type, folder, device, keyword;
    std::string sort;  // the route's "sort": "" (newest first), "name", "size"
    std::int64_t page = 1;
};

// The second desktop's rows: few, synced before the large catalogue (so the
// oldest), of a kind and folder no other row has.
inline constexpr std::size_t kOldRows = 50;
inline BenchRow MakeOldRow(std::size_t i) {
    BenchRow r;
    r.id = "old_" + std::to_string(i);
    r.folder = "OldFolder";
    r.name = "Old Notes " + std::to_string(i) + ".txt";
    r.type = "document";
    r.path = "/home/old/" + r.folder + "/" + r.name;
    r.size = static_cast<std::int64_t>(i * 1000);
    r.mime_type = "text/plain";
    return r;
}

// Every filter x order at the first, the middle and the last page of 100 rows,
// then keyword searches (few, none, many matches) in every order.
inline std::vector<ListingCase> ListingCases(std::size_t n, const std::string& device,
                                             const std::string& old_device = "") {
    struct Filter {
        const char* name;
        std::string type, folder, device;
        std::size_t rows;
    };
    std::vector<Filter> filters = {{"all", "", "", "", n},
                                   {"type=audio", "audio", "", "", (n + 3) / 4},
                                   {"folder=Folder17", "", "Folder17", "", n / 200 + (n % 200 > 17)},
                                   {"device_id", "", "", device, n}};
    if (!old_device.empty()) {
        filters.push_back({"rare old type=document", "document", "", "", kOldRows});
        filters.push_back({"rare old folder=OldFolder", "", "OldFolder", "", kOldRows});
        filters.push_back({"rare old device_id", "", "", old_device, kOldRows});
    }
    const char* sorts[] = {"", "name", "size"};
    std::vector<ListingCase> cases;
    for (const Filter& f : filters) {
        const auto last = static_cast<std::int64_t>(std::max<std::size_t>(1, (f.rows + 99) / 100));
        for (const char* sort : sorts) {
            std::vector<std::int64_t> pages = {1, (last + 1) / 2, last};
            // Deep pages either side of where the kept copy takes over (offset 2,000).
            if (f.rows == n && last > 21) pages.insert(pages.begin() + 1, {20, 21});
            pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
            for (std::int64_t page : pages) {
                ListingCase c;
                c.name =
                    std::string(f.name) + " sort=" + (*sort ? sort : "new") + " page " + std::to_string(page);
                c.type = f.type;
                c.folder = f.folder;
                c.device = f.device;
                c.sort = sort;
                c.page = page;
                cases.push_back(std::move(c));
            }
        }
    }
    const char* keywords[][2] = {
        {"track 99999", "1 match"}, {"track 9999", "11 matches"}, {"zzzz", "none"}, {"artist 12", "many"}};
    for (const auto& k : keywords) {
        for (const char* sort : sorts) {
            ListingCase c;
            c.name = std::string("keyword ") + k[1] + " sort=" + (*sort ? sort : "new");
            c.keyword = k[0];
            c.sort = sort;
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

}  // namespace larkhome::bench
