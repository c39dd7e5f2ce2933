// Scan rate of the desktop's folder scanner.
//
//   scan_bench create <folder> [files=100000]   makes a tree of small files (100 per folder)
//   scan_bench scan <folder> [runs=3]           scans it and prints files per second
//
// bench/scan_bench.sh does both and times `find` on the same tree for comparison.
#if __has_include("larkhome/common/allocator.h")
#include "larkhome/common/allocator.h"
#define LARKHOME_BENCH_HAS_TUNING 1
#endif
#include "scanner.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s create|scan <folder> [n]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path root = argv[2];
    if (mode == "create") {
        const long files = argc > 3 ? std::atol(argv[3]) : 100000;
        static const char* kExt[] = {"mp3", "flac", "jpg", "png", "mp4", "pdf", "txt", "xyz"};
        for (long i = 0; i < files; ++i) {
            const fs::path dir =
                root / ("album" + std::to_string(i / 1000)) / ("disc" + std::to_string((i / 100) % 10));
            if (i % 100 == 0) fs::create_directories(dir);
            std::ofstream(dir / ("track" + std::to_string(i) + "." + kExt[i % 8])) << i;
        }
        std::printf("created %ld files under %s\n", files, root.c_str());
        return 0;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    // As the desktop program starts (LARKHOME_BENCH_TUNE_ALLOCATOR=0 leaves glibc's defaults).
    const char* tune = std::getenv("LARKHOME_BENCH_TUNE_ALLOCATOR");
#ifdef LARKHOME_BENCH_HAS_TUNING
    if (!tune || std::string(tune) != "0") larkhome::tune_allocator();
#endif
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto items =
            larkhome::scanner::scan_folders({root.string()}, 1, "dev_pc_bench0000", std::chrono::seconds(45));
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("scan run %d: %zu files in %.4f s = %.0f files/s\n", r + 1, items.size(), secs,
                    static_cast<double>(items.size()) / secs);
    }
    return 0;
}
