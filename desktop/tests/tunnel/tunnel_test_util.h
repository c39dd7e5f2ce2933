#pragma once
#include "sandbox.h"
#include "tunnel/tunnel.h"
#include "larkhome/testing/files.h"
#include "larkhome/testing/net.h"
#include "larkhome/testing/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace larkhome::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using larkhome::testing::read_file;
using larkhome::testing::write_file;

class TempDir : public larkhome::testing::TempDir {
public:
    TempDir() : larkhome::testing::TempDir("lh-tunnel-test") {}
};

// Bytes whose value depends on their offset, so any misplaced byte shows.
inline std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

using larkhome::testing::eventually;
using larkhome::testing::free_port;

// Timings for tests: no heartbeat unless asked, short pauses.
inline tunnel::TunnelTimings fast_timings() {
    tunnel::TunnelTimings t;
    t.heartbeat = std::chrono::hours(1);
    t.connect_timeout = 3s;
    t.send_timeout = 3s;
    t.short_pause = 30ms;
    t.long_pause = 60ms;
    return t;
}

// Folders without the real home, so nothing of this machine leaks into a test.
inline platform::Folders test_folders(const fs::path& base) {
    platform::Folders folders = platform::Folders::system();
    folders.home = base / "home";
    fs::create_directories(*folders.home);
    return folders;
}

}  // namespace larkhome::test
