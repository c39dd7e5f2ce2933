// Playback engine figures, measured by hand:
//   1. time from the play command to the first snapshot with is_playing, for a
//      5-minute MP3 (target: below 100 ms);
//   2. CPU time of the audio thread (and of SDL's device thread, which decodes)
//      while the track plays.
// Usage: audio_load_bench [file.mp3] [play-seconds]
// Without a file, a 5-minute 44.1 kHz stereo MP3 at 192 kb/s is made with ffmpeg.
// SDL_AUDIODRIVER=dummy runs it without a sound card.
// Build: scripts/build -DLARKHOME_BUILD_BENCH=ON, then build/bench/audio_load_bench.
// Figures of 2026-12-16 (8 cores, load ~4, Release, dummy driver, 300 s sine MP3 at
// 192 kb/s): load median 2.6 ms (max 4.9 ms); while playing, lh-audio-engine 0.04 %
// of one core, SDL's device thread (decoding) 0.8 %.

#include "audio/audio_engine.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace larkhome;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time in seconds of every thread of this process, by thread name
// (from schedstat, in nanoseconds).
std::map<std::string, double> thread_cpu() {
    std::map<std::string, double> out;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm"), sched(e.path() / "schedstat");
        std::string name;
        std::getline(comm, name);
        double ns = 0;
        if (!(sched >> ns)) continue;
        out[name + " #" + e.path().filename().string()] = ns / 1e9;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    fs::path file;
    if (argc > 1 && argv[1][0] != '\0') {
        file = argv[1];
    } else {
        file = fs::temp_directory_path() / "larkhome-bench-5min.mp3";
        if (!fs::exists(file)) {
            std::string cmd =
                "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                "\"sine=frequency=440:sample_rate=44100:duration=300\" -ac 2 -c:a libmp3lame "
                "-b:a 192k " +
                file.string();
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "ffmpeg failed\n");
                return 1;
            }
        }
    }
    const double play_secs = argc > 2 ? std::atof(argv[2]) : 10.0;

    ResourceItem item;
    item.id = "res_bench";
    item.name = file.filename().string();
    item.path = file.string();

    auto engine = audio::AudioEngineHandle::start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // device opened

    std::vector<double> ms;
    for (int i = 0; i < 10; ++i) {
        auto before = engine.revision();
        auto t0 = Clock::now();
        engine.play_queue({item}, 0);
        for (;;) {
            auto s = engine.snapshot();
            if (s.revision > before + 1 && s.is_playing && !s.is_loading) break;
            if (s.status_message) {
                std::fprintf(stderr, "load failed: %s\n", s.status_message->c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::sort(ms.begin(), ms.end());
    auto snap = engine.snapshot();
    std::printf("file: %s (%.1f s, %.1f MB)\n", file.c_str(), snap.duration_secs,
                static_cast<double>(fs::file_size(file)) / 1e6);
    std::printf("play command -> is_playing: min %.2f ms, median %.2f ms, max %.2f ms (10 loads)\n",
                ms.front(), ms[ms.size() / 2], ms.back());

    auto cpu0 = thread_cpu();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(play_secs));
    auto cpu1 = thread_cpu();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    auto pos = engine.snapshot().position_secs;
    std::printf("played %.1f s (position now %.1f s); CPU per thread:\n", wall, pos);
    for (const auto& [name, secs] : cpu1) {
        double used = secs - (cpu0.count(name) ? cpu0[name] : 0);
        std::printf("  %-28s %6.3f %% of one core\n", name.c_str(), 100.0 * used / wall);
    }
    return 0;
}
