#pragma once
#include "audio/audio_worker.h"
#include "larkhome/testing/files.h"
#include "larkhome/testing/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <string>
#include <thread>

namespace larkhome::audio::test {

namespace fs = std::filesystem;

using larkhome::testing::read_file;
using larkhome::testing::write_file;

class TempDir : public larkhome::testing::TempDir {
public:
    TempDir() : larkhome::testing::TempDir("lh-audio-test") {}
};

// Runs the ffmpeg program (tests only; arguments are fixed texts and temp paths).
inline void ffmpeg(const std::string& args) {
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
}

// Audio files made on first use, once per test process.
class Fixtures {
public:
    static Fixtures& get() {
        static Fixtures f;
        return f;
    }
    [[nodiscard]] const fs::path& dir() const { return dir_.path(); }

    // A sine tone of `secs` seconds; ext is mp3, flac, m4a, wav, adpcm.wav or aiff.
    fs::path tone(const std::string& ext, double secs = 0.6) {
        // "adpcm.wav" is a WAV file holding Microsoft ADPCM.
        std::string name = "tone_" + std::to_string(static_cast<int>(secs * 1000)) + "." + ext;
        fs::path p = dir_ / name;
        if (fs::exists(p)) return p;
        std::string codec = ext == "adpcm.wav" ? "-c:a adpcm_ms"
                            : ext == "mp3"     ? "-c:a libmp3lame -b:a 64k"
                            : ext == "flac"    ? "-c:a flac"
                            : ext == "m4a"     ? "-c:a aac -b:a 64k"
                            : ext == "wav"     ? "-c:a pcm_s16le"
                                               : "-f aiff";
        ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + std::to_string(secs) + " " +
               codec + " " + p.string());
        return p;
    }

    // A small JPEG picture.
    fs::path jpeg() {
        fs::path p = dir_ / "pic.jpg";
        if (!fs::exists(p)) ffmpeg("-f lavfi -i color=c=red:s=32x32 -frames:v 1 " + p.string());
        return p;
    }

    // An MP3 whose ID3v2 tag holds jpeg() as its front cover.
    fs::path mp3_with_cover() {
        fs::path p = dir_ / "covered" / "song.mp3";
        if (fs::exists(p)) return p;
        fs::create_directories(p.parent_path());
        ffmpeg("-i " + tone("mp3").string() + " -i " + jpeg().string() +
               " -map 0 -map 1 -c copy -id3v2_version 3 -metadata:s:v comment=\"Cover (front)\" " +
               p.string());
        return p;
    }

private:
    Fixtures() = default;
    TempDir dir_;
};

// A stand-in converter: records each run, then behaves as `body` says.
class FakeConverter {
public:
    explicit FakeConverter(const std::string& body) {
        script_ = dir_ / "convert.sh";
        write_file(script_, "#!/bin/sh\necho run >> '" + (dir_ / "runs").string() +
                                "'\nfor a; do out=\"$a\"; done\nout=\"${out#file:}\"\n" + body + "\n");
        fs::permissions(script_, fs::perms::owner_all);
    }
    [[nodiscard]] const fs::path& program() const { return script_; }
    [[nodiscard]] int runs() const {
        std::string s = read_file(dir_ / "runs");
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }

private:
    TempDir dir_;
    fs::path script_;
};

inline ResourceItem item_for(const fs::path& p, std::string id = "res_test") {
    ResourceItem it;
    it.id = std::move(id);
    it.name = p.filename().string();
    it.path = p.string();
    it.type = "audio";
    return it;
}

// Polls `pred` on fresh snapshots until it holds or 10 s pass.
inline bool wait_for(const AudioEngineHandle& h, const std::function<bool(const AudioSnapshot&)>& pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return larkhome::testing::eventually([&] { return pred(h.snapshot()); }, limit);
}

// Number of this process's threads named "lh-audio-engine".
inline int engine_threads() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == "lh-audio-engine") ++n;
    }
    return n;
}

// Polls `pred` until it holds or 5 s pass.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return larkhome::testing::eventually(pred, limit, std::chrono::milliseconds(5));
}

// SDL's dummy driver has a single device: the audio thread of an earlier test
// must have closed it (it ends one command wait after its handle) before the
// next test opens it.
inline bool wait_engine_threads_gone() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (engine_threads() > 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline AudioEngineHandle start_engine(AudioEngineOptions options = {}) {
    EXPECT_TRUE(wait_engine_threads_gone());
    return AudioEngineHandle::start(std::move(options));
}

// A worker driven directly on the test thread, with the real SDL output.
inline AudioWorker make_worker(AudioEngineOptions options = {}) {
    EXPECT_TRUE(wait_engine_threads_gone());
    if (!options.output) options.output = make_sdl_output();
    return AudioWorker{std::move(options), std::make_shared<SharedSnapshot>(), nullptr, nullptr, false};
}

inline AudioSnapshot snap(const AudioWorker& w) {
    std::lock_guard lock(w.state->mu);
    return w.state->value;
}

}  // namespace larkhome::audio::test
