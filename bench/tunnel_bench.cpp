// Desktop side of the relayed-download benchmark (bench/tunnel_bench.sh): connects a real
// tunnel to a relay, reports one shared folder, then prints its resident memory twice a
// second until its standard input closes.
#include "sandbox.h"
#include "scanner.h"
#include "tunnel/tunnel.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

using namespace std::chrono_literals;

// Measures the resident memory of a process holding a live tunnel, reading it from Linux's /proc.
// main builds the sandbox, starts the tunnel and waits for its connection before scanning and
// syncing, so the ready line precedes every sample. After that, one poll call is both the sampling
// clock and the stop signal.
static long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    // For "VmRSS:   20480 kB", substr(6) drops the label, then stol skips the blanks and stops at
    // the unit, giving 20480.
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    // Also reached when the file cannot be opened, as getline then fails at once.
    return -1;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: larkhome_tunnel_bench <relay-url> <token> <shared-folder> <work-folder>\n";
        return 2;
    }
    const std::string url = argv[1], token = argv[2], shared = argv[3], work = argv[4];
    larkhome::platform::Folders folders = larkhome::platform::Folders::system();
    folders.home = work;
    auto sandbox =
        larkhome::SandboxManager::init_with_root(std::string(work) + "/Larkhome", {shared}, folders);
    if (!sandbox) {
        std::cerr << sandbox.error() << "\n";
        return 1;
    }
    auto index = std::make_shared<larkhome::tunnel::SharedIndex>();
    auto handle = larkhome::tunnel::TunnelHandle::start_with({url, token, "bench-pc", "Bench PC"},
                                                             sandbox.value(), index, {});
    if (!handle) {
        std::cerr << handle.error() << "\n";
        return 1;
    }
    while (!handle->get_stats().connected) std::this_thread::sleep_for(50ms);
    auto items = larkhome::scanner::scan_folders({shared}, 0, "bench-pc", 30s, folders);
    handle->sync_resources(items);
    // endl flushes, so a script reading through a pipe sees the line immediately.
    std::cout << "ready " << items.size() << std::endl;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    for (;;) {
        std::cout << "rss_kib " << rss_kib() << std::endl;
        if (::poll(&in, 1, 500) > 0) {
            char c;
            // End of input makes poll return early and read give 0; a byte sent is discarded and
            // merely brings the next sample forward.
            if (::read(STDIN_FILENO, &c, 1) <= 0) break;
        }
    }
    handle->shutdown();
    return handle->wait_stopped(5s) ? 0 : 1;
}
