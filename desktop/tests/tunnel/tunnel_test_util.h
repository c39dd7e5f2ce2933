/*
 * Gives tunnel tests a temporary directory, offset-dependent bytes, short timings, a replaced home
 * folder and a capture of log records. Fixtures root their sandbox in the directory, pass it the
 * test folders and start a tunnel with the timings. The log capture attaches a sink to the
 * tunnel's logger for its own lifetime, so a test can search what other threads have logged.
 */
#pragma once
#include "sandbox.h"
#include "tunnel/tunnel.h"
#include "larkhome/common/log.h"
#include "larkhome/testing/files.h"
#include "larkhome/testing/net.h"
#include "larkhome/testing/wait.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // The second term grows by one every 251 bytes and so breaks the 256-byte repeat of i * 131:
    // byte 0 is 0, byte 1 is 131, and byte 256 is 1 instead of 0 again.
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

// Captures the tunnel's log records, debug ones included, while it lives.
class LogCapture {
public:
    LogCapture() : logger_(larkhome::log::target("larkhome_tovu::tunnel")), level_(logger_->level()) {
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        logger_->set_level(level_);
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    // A copy would share the sink, and the first of the two destroyed would detach it for both.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] bool contains(const std::string& text) const {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            // base_sink holds this same mutex while it calls sink_it_, so sink_it_ must not lock
            // it again.
            std::lock_guard lock(this->mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // The payload is a view into the logger's buffer, so its bytes are copied; it is the
            // bare message, without time or level.
            lines_.emplace_back(msg.payload.data(), msg.payload.size());
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    // Must stay declared before level_, whose initialiser reads the level through it.
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum level_;
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace larkhome::test
