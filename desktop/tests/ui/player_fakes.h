#pragma once
// A playback engine stand-in for the player view tests: it records every
// command and serves a snapshot the test sets. Toggles apply at once, as if
// the audio thread had already run, so a test can tell "before" from "after".
#include "app/host.h"
#include "ui/now_playing/player_commands.h"

#include <string>
#include <vector>

namespace larkhome::test {

class RecordingEngine final : public app::PlaybackPort {
public:
    audio::AudioSnapshot snap;
    std::vector<std::string> commands;
    std::vector<double> seeks;
    std::vector<float> volumes;
    std::vector<std::size_t> played;
    int snapshots_taken = 0;

    [[nodiscard]] audio::AudioSnapshot snapshot() const override {
        ++const_cast<RecordingEngine*>(this)->snapshots_taken;
        return snap;
    }
    [[nodiscard]] std::uint64_t revision() const override { return snap.revision; }
    void play_queue(std::vector<ResourceItem>, std::size_t) override { commands.push_back("play_queue"); }
    void play_index(std::size_t i) override {
        commands.push_back("play_index");
        played.push_back(i);
    }
    void toggle_play_pause() override { commands.push_back("toggle_play_pause"); }
    void next() override { commands.push_back("next"); }
    void prev() override { commands.push_back("prev"); }
    void seek_to(double secs) override {
        commands.push_back("seek_to");
        seeks.push_back(secs);
    }
    void seek_relative(double) override { commands.push_back("seek_relative"); }
    void set_volume(float v) override {
        commands.push_back("set_volume");
        volumes.push_back(v);
    }
    void adjust_volume(float) override { commands.push_back("adjust_volume"); }
    void toggle_mute() override {
        commands.push_back("toggle_mute");
        snap.muted = !snap.muted;
    }
    void toggle_shuffle() override { commands.push_back("toggle_shuffle"); }
    void toggle_loop() override { commands.push_back("toggle_loop"); }
};

// Commands of the player views sent straight to the engine (no window object).
inline ui::now_playing::PlayerCommands engine_commands(RecordingEngine& e) {
    ui::now_playing::PlayerCommands c;
    c.prev = [&e] { e.prev(); };
    c.next = [&e] { e.next(); };
    c.seek_to = [&e](double s) { e.seek_to(s); };
    c.set_volume = [&e](float v) { e.set_volume(v); };
    c.play_index = [&e](std::size_t i) { e.play_index(i); };
    c.toggle_mute = [&e] { e.toggle_mute(); };
    return c;
}

}  // namespace larkhome::test
