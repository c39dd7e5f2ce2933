// Relayed download through the tunnel on loopback: the real larkhome-server,
// a scripted desktop serving a file from disk, and a phone downloading it.
// Reports throughput, byte-exactness and the relay's memory while it runs.
//
//   relay_download_bench [size_mb=200] [server_binary]
#include "relay_harness.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

using namespace larkhome;
using namespace larkhome::relay_harness;
namespace fs = std::filesystem;

namespace {

// Proves one relayed download byte for byte while a second thread polls the relay's memory. The
// expected bytes stay in RAM, and the client's chunk callback compares them with what arrives, in
// order. Setup is a chain: the relay must run before the login, the login gives the token the
// desktop connects with, and the catalogue entry must answer before the download starts. The exit
// code reflects exactness alone; speed and memory are only printed.
long ProcKiB(pid_t pid, const std::string& key) { return ProcStatusKiB(pid, key); }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const std::string binary = argc > 2 ? argv[2] : LARKHOME_SERVER_BINARY;
    const fs::path dir = fs::temp_directory_path() / ("larkhome-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "files");
    fs::create_directories(dir / "uploads");

    const std::string bytes = PatternBytes(size_mb * 1024 * 1024, 42);
    const fs::path file = dir / "files" / "big.mp4";
    WriteFile(file, bytes);

    RelayProcess relay(binary, dir);
    const std::string token = RegisterAndLogin(relay.port(), "bench");
    ScriptedDesktop::Options options;
    options.device_id = "bench-desk";
    options.upload_dir = dir / "uploads";
    ScriptedDesktop desktop(relay.port(), token, options);
    if (desktop.Connect() != 101) {
        std::cerr << "tunnel refused\n";
        return 1;
    }
    ResourceItem item;
    item.id = "res_bench";
    item.device_id = options.device_id;
    item.name = "big.mp4";
    item.folder = "files";
    item.type = "video";
    item.path = file.string();
    item.size = bytes.size();
    item.mime_type = "video/mp4";
    desktop.SyncCatalogue({item});
    const std::string id = "u1_res_bench";
    // Sending the catalogue does not show that the relay has stored it, so the stream address is
    // polled until it answers 200.
    if (!WaitFor([&] {
            return Http(relay.port(), "HEAD", "/api/v1/resources/" + id + "/stream", Bearer(token)).status ==
                   200;
        })) {
        std::cerr << "catalogue not stored\n";
        return 1;
    }

    const long rss_before = ProcKiB(relay.pid(), "VmRSS");
    std::atomic<bool> running{true};
    // Starting from the baseline keeps the peak meaningful even if the download ends before the
    // first sample. Only the sampler writes it, so a plain compare and store is enough.
    std::atomic<long> rss_peak{rss_before};
    std::thread sampler([&] {
        while (running) {
            long now = ProcKiB(relay.pid(), "VmRSS");
            if (now > rss_peak) rss_peak = now;
            std::this_thread::sleep_for(20ms);
        }
    });

    std::size_t offset = 0;
    bool exact = true;
    const auto start = std::chrono::steady_clock::now();
    auto r = Http(relay.port(), "GET", "/api/v1/resources/" + id + "/download", Bearer(token), {},
                  [&](std::string_view chunk) {
                      // The length test must come first: it short-circuits before substr, which
                      // throws once offset is past the end.
                      if (offset + chunk.size() > bytes.size() ||
                          std::string_view(bytes).substr(offset, chunk.size()) != chunk)
                          exact = false;
                      offset += chunk.size();
                      return true;
                  });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    running = false;
    sampler.join();
    const long rss_after = ProcKiB(relay.pid(), "VmRSS");
    // VmHWM is the kernel's own peak since the relay started, so it also shows spikes that fall
    // between two 20 ms samples.
    const long hwm = ProcKiB(relay.pid(), "VmHWM");

    // Matching chunks alone would let a truncated body pass: 100 MiB of a correct 200 MiB file
    // never clears the flag, but fails the offset test here.
    exact = exact && r.complete && offset == bytes.size();
    std::printf("relayed download: %zu MiB in %.2f s = %.1f MiB/s, status %d, %s\n", size_mb, seconds,
                static_cast<double>(size_mb) / seconds, r.status, exact ? "byte-exact" : "MISMATCH");
    std::printf(
        "relay RSS: before %.1f MiB, peak while downloading %.1f MiB, after %.1f MiB (VmHWM %.1f MiB)\n",
        rss_before / 1024.0, rss_peak / 1024.0, rss_after / 1024.0, hwm / 1024.0);
    desktop.Close();
    relay.Stop();
    fs::remove_all(dir);
    return exact ? 0 : 1;
}
