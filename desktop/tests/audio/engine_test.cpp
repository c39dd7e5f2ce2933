// The audio thread and track loading with real files under SDL's dummy driver.
#include "audio_test_util.h"

#include "audio/track_loader.h"
#include "platform/system.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace larkhome::audio {
namespace {

namespace fs = std::filesystem;

using test::Fixtures;
using test::snap;

// The short command wait keeps the thread's idle turns frequent, so waiting tests finish soon. The
// converter program keeps its default; tests that need a fake or absent one set it afterwards.
AudioEngineOptions fast_options(const fs::path& cache) {
    AudioEngineOptions o;
    o.command_wait = std::chrono::milliseconds(20);
    o.converter.cache_dir = cache;
    o.converter.timeout = std::chrono::seconds(30);
    return o;
}

TEST(AudioEngine, FreshSnapshotIsTheDefault) {
    auto h = test::start_engine();
    auto s = h.snapshot();
    EXPECT_FLOAT_EQ(s.volume, 0.85f);
    EXPECT_FALSE(s.current_index);
    EXPECT_TRUE(s.queue.empty());
    EXPECT_EQ(s.revision, 0u);
    EXPECT_EQ(h.revision(), 0u);
    EXPECT_FALSE(s.is_playing || s.is_loading || s.muted || s.shuffle || s.repeat_one);
}

// Each supported container loads, reports its duration and starts playing.
class LoadFormat : public ::testing::TestWithParam<std::string> {};

// process_command runs here on the test's own thread, so the load is over when it returns and the
// snapshot can be checked without waiting.
TEST_P(LoadFormat, PlaysWithDuration) {
    test::TempDir cache;
    auto w = test::make_worker(fast_options(cache.path()));
    auto file = Fixtures::get().tone(GetParam(), 0.6);
    process_command(AudioCommand{AudioCommand::PlayQueue{{test::item_for(file)}, 0}}, w);
    auto s = snap(w);
    EXPECT_TRUE(s.is_playing);
    EXPECT_FALSE(s.is_loading);
    EXPECT_FALSE(s.status_message) << *s.status_message;
    // The tolerance leaves room for lossy encoders, which pad the sound to whole frames.
    EXPECT_NEAR(s.duration_secs, 0.6, 0.15);
    EXPECT_EQ(s.current_index, 0u);
    EXPECT_TRUE(w.track_active);
    ASSERT_TRUE(w.sink);
    EXPECT_FALSE(w.sink->empty());
    // Nothing of the built-in decoder's formats reaches the converter.
    EXPECT_TRUE(fs::is_empty(cache.path()) || !fs::exists(cache.path()));
}

INSTANTIATE_TEST_SUITE_P(Formats, LoadFormat, ::testing::Values("mp3", "flac", "m4a", "wav", "adpcm.wav"),
                         [](const auto& info) {
                             // googletest allows only letters, digits and underscores in parameter
                             // names, so "adpcm.wav" becomes "adpcm_wav".
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

TEST(TrackLoading, EmbeddedCoverWinsOverSideFile) {
    auto song = Fixtures::get().mp3_with_cover();
    // A side picture that would be taken if the embedded one were missed.
    std::string png = "\x89PNG\r\n\x1A\n" + std::string(200, 'p');
    test::write_file(song.parent_path() / "cover.jpg", png);
    auto w = test::make_worker();
    process_command(AudioCommand{AudioCommand::PlayQueue{{test::item_for(song)}, 0}}, w);
    auto s = snap(w);
    ASSERT_TRUE(s.is_playing);
    ASSERT_TRUE(s.cover);
    // The two pictures differ in format on purpose: the side file holds PNG bytes despite its .jpg
    // name, so JPEG here can only be the embedded one.
    EXPECT_EQ(s.cover->format, CoverFormat::Jpeg);
    std::string want = test::read_file(Fixtures::get().jpeg());
    EXPECT_EQ(std::string(s.cover->bytes.begin(), s.cover->bytes.end()), want);
}

TEST(TrackLoading, DurationFallsBackToTheDecoder) {
    // The metadata reader knows no ".sound" files; the decoder still knows the length.
    test::TempDir dir;
    // The bytes stay FLAC and only the name is unknown, so playing this file shows that the
    // decoder goes by content and not by extension.
    fs::copy_file(Fixtures::get().tone("flac", 1.5), dir / "song.sound");
    auto w = test::make_worker();
    process_command(AudioCommand{AudioCommand::PlayQueue{{test::item_for(dir / "song.sound")}, 0}}, w);
    auto s = snap(w);
    ASSERT_TRUE(s.is_playing) << s.status_message.value_or("");
    EXPECT_NEAR(s.duration_secs, 1.5, 0.1);
}

TEST(TrackLoading, LyricsAndSideCoverArePublished) {
    test::TempDir dir;
    fs::copy_file(Fixtures::get().tone("wav"), dir / "song.wav");
    // The lines are out of time order on purpose. The published list must be sorted, with "first"
    // at 0.1 s ahead of "second" at 0.5 s.
    test::write_file(dir / "song.lrc", "[00:00.50]second\n[00:00.10]first\n");
    std::string png = "\x89PNG\r\n\x1A\n" + std::string(300, 'x');
    test::write_file(dir / "cover.png", png);
    auto w = test::make_worker();
    // Both side files must exist before this call, because they are looked up during the load.
    process_command(AudioCommand{AudioCommand::PlayQueue{{test::item_for(dir / "song.wav")}, 0}}, w);
    auto s = snap(w);
    ASSERT_EQ(s.lyrics.size(), 2u);
    EXPECT_EQ(s.lyrics[0].text, "first");
    EXPECT_DOUBLE_EQ(s.lyrics[1].time_secs, 0.5);
    ASSERT_TRUE(s.cover);
    EXPECT_EQ(s.cover->format, CoverFormat::Png);
    EXPECT_EQ(s.cover->bytes.size(), png.size());
}

TEST(TrackLoading, MissingFileStopsWithStatus) {
    test::TempDir dir;
    auto w = test::make_worker();
    // First a track that plays, then one whose file is gone: the first must stop.
    auto good = test::item_for(Fixtures::get().tone("wav", 2.0));
    auto gone = test::item_for(dir / "gone.mp3");
    process_command(AudioCommand{AudioCommand::PlayQueue{{good, gone}, 0}}, w);
    ASSERT_TRUE(snap(w).is_playing);
    auto before = snap(w).revision;
    process_command(AudioCommand{AudioCommand::Next{}}, w);
    auto s = snap(w);
    EXPECT_GT(s.revision, before);
    // The index moves to the entry that failed, so the status message belongs to the track shown
    // as current.
    EXPECT_EQ(s.current_index, 1u);
    EXPECT_EQ(s.status_message.value_or(""), "无法打开音频文件: No such file or directory (os error 2)");
    EXPECT_FALSE(s.is_playing);
    EXPECT_FALSE(s.is_loading);
    EXPECT_FALSE(w.track_active);
    // The sink of the earlier track is dropped as well; were it kept, the first song would go on
    // sounding under the error message.
    EXPECT_FALSE(w.sink);
    // A failed load does not skip on, and play/pause has nothing to act on.
    progress_step(w);
    process_command(AudioCommand{AudioCommand::TogglePlayPause{}}, w);
    EXPECT_EQ(snap(w).current_index, 1u);
    // An unchanged revision is the stronger check: it shows that neither the progress step nor the
    // play/pause command published anything.
    EXPECT_EQ(snap(w).revision, s.revision);
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
// plain open would therefore hang the audio thread, and with it this test. A folder must fail with
// the same kind of message.
TEST(TrackLoading, NonRegularFilesAreRefusedWithoutBlocking) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.mp3");
    auto w = test::make_worker();
    for (const char* name : {"pipe.mp3", "folder.mp3"}) {
        process_command(AudioCommand{AudioCommand::PlayQueue{{test::item_for(dir / name)}, 0}}, w);
        auto s = test::snap(w);
        // Only the front of the message is compared, since the reason after it may differ between
        // a FIFO and a folder.
        EXPECT_EQ(s.status_message.value_or("").rfind("无法打开音频文件: ", 0), 0u) << name;
        EXPECT_FALSE(s.is_playing) << name;
    }
}

TEST(TrackLoading, UndecodableFileConvertsThroughTheConverter) {
    test::TempDir cache;
    auto w = test::make_worker(fast_options(cache.path()));
    auto aiff = Fixtures::get().tone("aiff", 0.6);
    // The item's id, not the file's name, decides the cache name, which is why res_0a1b.wav is
    // expected below.
    process_command(AudioCommand{AudioCommand::PlayQueue{{test::item_for(aiff, "res_0a1b")}, 0}}, w);
    auto s = snap(w);
    ASSERT_TRUE(s.is_playing) << s.status_message.value_or("");
    EXPECT_NEAR(s.duration_secs, 0.6, 0.15);
    EXPECT_TRUE(fs::is_regular_file(cache / "res_0a1b.wav"));
    EXPECT_GT(fs::file_size(cache / "res_0a1b.wav"), 44u);
}

// This needs the real audio thread. With a bare worker, process_command would block the test until
// the conversion ended, and the loading state could not be watched from outside.
TEST(TrackLoading, SnapshotStaysReadableDuringASlowConversion) {
    test::TempDir cache;
    // The 0.4 seconds hold the load open long enough for the polling below to catch is_loading.
    // The copy afterwards lets the load succeed.
    test::FakeConverter conv("sleep 0.4\ncp '" + Fixtures::get().tone("wav").string() + "' \"$out\"");
    auto opts = fast_options(cache.path());
    opts.converter.program = conv.program();
    auto h = test::start_engine(opts);
    h.play_queue({test::item_for(Fixtures::get().tone("aiff"))}, 0);
    // The window sees the load in progress while the converter runs...
    ASSERT_TRUE(test::wait_for(h, [](const AudioSnapshot& s) { return s.is_loading; }));
    h.toggle_shuffle();  // ...and commands sent meanwhile wait for the load
    // The audio thread is still inside the load, so the toggle sits in the queue and the snapshot
    // keeps its old value.
    EXPECT_FALSE(h.snapshot().shuffle);
    // Both conditions are asked for at once: the track must have started, and the queued toggle
    // must have been applied after it.
    ASSERT_TRUE(test::wait_for(h, [](const AudioSnapshot& s) { return s.is_playing && s.shuffle; }))
        << h.snapshot().status_message.value_or("");
    EXPECT_FALSE(h.snapshot().is_loading);
    EXPECT_EQ(conv.runs(), 1);
}

// Both steps fail here: the noise cannot be decoded and the converter cannot be started. The
// status has to name both reasons, the decoder's first and the converter's after it, inside one
// pair of brackets.
TEST(TrackLoading, UndecodableFileWithoutConverterReportsBoth) {
    test::TempDir dir;
    auto opts = fast_options(dir / "cache");
    opts.converter.program = dir / "no-such-converter";
    auto w = test::make_worker(opts);
    test::write_file(dir / "noise.mp3", std::string(4096, '\x01'));
    process_command(AudioCommand{AudioCommand::PlayQueue{{test::item_for(dir / "noise.mp3")}, 0}}, w);
    auto s = snap(w);
    std::string msg = s.status_message.value_or("");
    EXPECT_EQ(msg.rfind("音频解码失败 (", 0), 0u) << msg;
    std::string tail = "; 兼容转换: 无法执行 ffmpeg: No such file or directory (os error 2))";
    // Without this check a shorter message would make the unsigned subtraction below wrap around,
    // and substr would throw.
    ASSERT_GE(msg.size(), tail.size());
    // Only the two ends of the message are compared, because the text between them is the
    // decoder's own.
    EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
    EXPECT_FALSE(s.is_playing || s.is_loading);
}

// Seeks are checked in the published snapshot, which takes exactly the position asked for, and in
// the sink, which goes on playing and may already be a little further.
TEST(TrackLoading, SeekRulesOnAPlayingTrack) {
    auto w = test::make_worker();
    auto file = Fixtures::get().tone("mp3", 5.0);
    process_command(AudioCommand{AudioCommand::PlayQueue{{test::item_for(file)}, 0}}, w);
    ASSERT_TRUE(snap(w).is_playing);
    // The length is taken from the snapshot and not assumed to be 5.0, since the MP3's reported
    // length may differ slightly. The clamping checks compare against it exactly.
    const double duration = snap(w).duration_secs;
    ASSERT_GT(duration, 4.5);

    process_command(AudioCommand{AudioCommand::SeekTo{3.0}}, w);
    EXPECT_DOUBLE_EQ(snap(w).position_secs, 3.0);
    EXPECT_GE(w.sink->position(), 3.0);
    // The position read back by the progress step follows the seek.
    progress_step(w);
    EXPECT_GE(snap(w).position_secs, 3.0);
    // The upper bound allows for the playing time since the seek, but would catch a position
    // counted twice, such as 3 + 3.
    EXPECT_LT(snap(w).position_secs, 4.0);

    // Relative seeks: never below 0, capped at the known duration.
    process_command(AudioCommand{AudioCommand::SeekTo{2.0}}, w);
    // 2.0 - 5.0 gives -3.0, which is raised to 0. No progress step runs between the two commands,
    // so the sum starts from exactly 2.0.
    process_command(AudioCommand{AudioCommand::SeekRelative{-5.0}}, w);
    EXPECT_DOUBLE_EQ(snap(w).position_secs, 0.0);

    // Values that are not finite go to the start, even positive infinity. A finite value that is
    // too large, such as 1e300, goes to the end.
    struct Case {
        double to;
        double expected;
    } cases[] = {
        {std::nan(""), 0.0},
        {-3.0, 0.0},
        {std::numeric_limits<double>::infinity(), 0.0},
        {-std::numeric_limits<double>::infinity(), 0.0},
        {1.5, 1.5},
        {1e300, duration},  // a huge position clamps to the duration
    };
    for (const auto& c : cases) {
        // Starting from 1.0 makes an expected 0.0 meaningful: a seek that was merely ignored would
        // leave 1.0 behind.
        process_command(AudioCommand{AudioCommand::SeekTo{1.0}}, w);  // move away first
        process_command(AudioCommand{AudioCommand::SeekTo{c.to}}, w);
        EXPECT_DOUBLE_EQ(snap(w).position_secs, c.expected) << "seek_to " << c.to;
    }

    process_command(AudioCommand{AudioCommand::SeekTo{duration - 2.0}}, w);
    process_command(AudioCommand{AudioCommand::SeekRelative{5.0}}, w);
    // duration - 2 + 5 would be 3 seconds past the end, so the result is capped at the duration.
    EXPECT_DOUBLE_EQ(snap(w).position_secs, duration);
}

// Covers two states without a track: nothing queued yet, and an entry whose load failed. In both,
// a seek must not raise the revision or move the position.
TEST(TrackLoading, SeekWithoutATrackChangesNothing) {
    test::TempDir dir;
    auto w = test::make_worker();
    process_command(AudioCommand{AudioCommand::SeekTo{5.0}}, w);
    EXPECT_EQ(snap(w).revision, 0u);
    process_command(AudioCommand{AudioCommand::PlayQueue{{test::item_for(dir / "x.mp3")}, 0}}, w);
    // The failed load raises the revision itself, so the value to compare with is taken after it.
    auto rev = snap(w).revision;
    process_command(AudioCommand{AudioCommand::SeekTo{1.0}}, w);
    process_command(AudioCommand{AudioCommand::SeekRelative{1.0}}, w);
    EXPECT_EQ(snap(w).revision, rev);
    EXPECT_DOUBLE_EQ(snap(w).position_secs, 0.0);
}

TEST(TrackLoading, PauseAndResume) {
    auto w = test::make_worker();
    process_command(AudioCommand{AudioCommand::TogglePlayPause{}}, w);  // nothing loaded yet
    EXPECT_EQ(snap(w).revision, 0u);
    process_command(
        AudioCommand{AudioCommand::PlayQueue{{test::item_for(Fixtures::get().tone("flac", 5.0))}, 0}}, w);
    process_command(AudioCommand{AudioCommand::TogglePlayPause{}}, w);
    EXPECT_FALSE(snap(w).is_playing);
    EXPECT_TRUE(w.sink->is_paused());
    // The sink's own position is read, not the snapshot's, so the pause is shown to stop the
    // playback itself and not merely its display.
    double pos = w.sink->position();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_DOUBLE_EQ(w.sink->position(), pos);
    auto rev = snap(w).revision;
    progress_step(w);  // paused: no position update
    EXPECT_EQ(snap(w).revision, rev);
    process_command(AudioCommand{AudioCommand::TogglePlayPause{}}, w);
    EXPECT_TRUE(snap(w).is_playing);
    EXPECT_FALSE(w.sink->is_paused());
}

// Volume, mute and the shuffle and loop flags: sequences of commands and the
// state after each.
TEST(VolumeRules, Sequences) {
    // One command and the state expected right after it. The steps of a case build on each other,
    // so a later one starts from the volume and mute flag the earlier ones left.
    struct Step {
        AudioCommand::Variant cmd;
        float volume;
        bool muted;
    };
    // Muted counts as volume 0 for relative steps: from 0.6 muted, +0.1 gives 0.1 and not 0.7. A
    // relative step that ends at 0 sets the mute flag (0.05 - 0.1 is raised to 0), while setting 0
    // directly does not. Unmuting at volume 0 goes back to 0.85, so the sound does return.
    struct Case {
        const char* what;
        float start_volume;
        bool start_muted;
        std::vector<Step> steps;
    } cases[] = {
        {"steps up to 1 and stays",
         0.85f,
         false,
         {{AudioCommand::AdjustVolume{0.1f}, 0.95f, false},
          {AudioCommand::AdjustVolume{0.1f}, 1.0f, false},
          {AudioCommand::AdjustVolume{0.1f}, 1.0f, false}}},
        {"step down to 0 mutes", 0.05f, false, {{AudioCommand::AdjustVolume{-0.1f}, 0.0f, true}}},
        {"step up while muted starts from 0", 0.6f, true, {{AudioCommand::AdjustVolume{0.1f}, 0.1f, false}}},
        {"step down while muted stays muted, unmute restores 0.85",
         0.6f,
         true,
         {{AudioCommand::AdjustVolume{-0.1f}, 0.0f, true}, {AudioCommand::ToggleMute{}, 0.85f, false}}},
        {"set 0 does not mute", 0.5f, false, {{AudioCommand::SetVolume{0.0f}, 0.0f, false}}},
        {"set 0.3 while muted unmutes", 0.5f, true, {{AudioCommand::SetVolume{0.3f}, 0.3f, false}}},
        {"set clamps",
         0.5f,
         false,
         {{AudioCommand::SetVolume{1.7f}, 1.0f, false}, {AudioCommand::SetVolume{-2.0f}, 0.0f, false}}},
        {"mute keeps the volume",
         0.4f,
         false,
         {{AudioCommand::ToggleMute{}, 0.4f, true}, {AudioCommand::ToggleMute{}, 0.4f, false}}},
        {"no-number volume and steps are ignored",
         0.4f,
         false,
         {{AudioCommand::SetVolume{std::nanf("")}, 0.4f, false},
          {AudioCommand::SetVolume{INFINITY}, 0.4f, false},
          {AudioCommand::AdjustVolume{std::nanf("")}, 0.4f, false},
          {AudioCommand::AdjustVolume{-INFINITY}, 0.4f, false}}},
    };
    for (const auto& c : cases) {
        // A new worker per case keeps the volume and flags of one case from leaking into the next.
        auto w = test::make_worker();
        {
            // The starting state is written straight into the shared value, so it must be done
            // under its mutex. The inner block releases the lock before the commands run and
            // snap() reads the state.
            std::lock_guard lock(w.state->mu);
            w.state->value.volume = c.start_volume;
            w.state->value.muted = c.start_muted;
        }
        for (const auto& st : c.steps) {
            process_command(AudioCommand{st.cmd}, w);
            auto s = snap(w);
            // Compared with a float tolerance, as sums such as 0.85 + 0.1 are not exact.
            EXPECT_FLOAT_EQ(s.volume, st.volume) << c.what;
            EXPECT_EQ(s.muted, st.muted) << c.what;
        }
    }
}

// Wraps the SDL output and remembers the last volume given to any sink.
class VolumeProbe : public AudioOutput {
public:
    // The output, its streams and their sinks all share this one float, so the test can read it
    // although the sinks are owned by the worker. -1 is outside the volume range and means that no
    // sink has been given a volume yet.
    std::shared_ptr<float> last = std::make_shared<float>(-1.0f);
    // Wraps in two layers: the stream returned here holds the real SDL stream, and each sink it
    // creates holds a real SDL sink. Playback therefore works as usual, with set_volume observed
    // on the way through.
    Result<std::unique_ptr<OutputStream>> open_default() override {
        struct Stream : OutputStream {
            std::unique_ptr<OutputStream> inner;
            std::shared_ptr<float> last;
            Result<std::unique_ptr<Sink>> create_sink() override {
                // Every call is passed on to the real sink `s`. Only set_volume does something
                // extra and records the value before forwarding it.
                struct Probe : Sink {
                    std::unique_ptr<Sink> s;
                    std::shared_ptr<float> last;
                    void append(std::unique_ptr<Source> src) override { s->append(std::move(src)); }
                    void play() override { s->play(); }
                    void pause() override { s->pause(); }
                    [[nodiscard]] bool is_paused() const override { return s->is_paused(); }
                    [[nodiscard]] bool empty() const override { return s->empty(); }
                    [[nodiscard]] double position() const override { return s->position(); }
                    Result<void> try_seek(double t) override { return s->try_seek(t); }
                    void set_volume(float v) override {
                        *last = v;
                        s->set_volume(v);
                    }
                    void stop() override { s->stop(); }
                };
                auto p = std::make_unique<Probe>();
                auto made = inner->create_sink();
                // A failure of the real output is handed on unchanged, so the probe does not hide
                // why a sink could not be made.
                if (!made) return Error{made.error()};
                p->s = std::move(*made);
                p->last = last;
                // Converted to the base pointer by hand, because the Result is declared over Sink
                // and not over the local type.
                return std::unique_ptr<Sink>(std::move(p));
            }
        };
        auto st = std::make_unique<Stream>();
        auto opened = make_sdl_output()->open_default();
        if (!opened) return Error{opened.error()};
        st->inner = std::move(*opened);
        st->last = last;
        return std::unique_ptr<OutputStream>(std::move(st));
    }
};

// The sink must receive 0 while muted and the chosen volume otherwise, whereas the snapshot keeps
// the chosen volume even when muted.
TEST(VolumeRules, SinkGetsTheEffectiveVolume) {
    auto probe = std::make_shared<VolumeProbe>();
    AudioEngineOptions opts;
    opts.output = probe;
    auto w = test::make_worker(opts);
    // Muting comes before any track is loaded, so the load itself has to apply the flag to its new
    // sink.
    process_command(AudioCommand{AudioCommand::ToggleMute{}}, w);
    process_command(
        AudioCommand{AudioCommand::PlayQueue{{test::item_for(Fixtures::get().tone("wav", 2.0))}, 0}}, w);
    ASSERT_TRUE(snap(w).is_playing);
    EXPECT_FLOAT_EQ(*probe->last, 0.0f);  // a track started while muted is silent
    // The steps run on from each other. Unmuting gives 0.85, setting 0.3 is heard at once and
    // muting silences it. Setting 0 keeps silence, +0.1 gives 0.1, and -0.1 falls to 0 and mutes.
    // The last toggle finds volume 0 and so goes back to 0.85.
    struct {
        AudioCommand::Variant cmd;
        float sink_volume;
    } steps[] = {
        {AudioCommand::ToggleMute{}, 0.85f},      {AudioCommand::SetVolume{0.3f}, 0.3f},
        {AudioCommand::ToggleMute{}, 0.0f},       {AudioCommand::SetVolume{0.0f}, 0.0f},
        {AudioCommand::AdjustVolume{0.1f}, 0.1f}, {AudioCommand::AdjustVolume{-0.1f}, 0.0f},
        {AudioCommand::ToggleMute{}, 0.85f},
    };
    for (const auto& st : steps) {
        process_command(AudioCommand{st.cmd}, w);
        // On failure the index of the command's variant is printed, which tells the kind of step
        // that went wrong.
        EXPECT_FLOAT_EQ(*probe->last, st.sink_volume) << st.cmd.index();
    }
    // The next track starts at the chosen volume.
    process_command(AudioCommand{AudioCommand::PlayIndex{0}}, w);
    EXPECT_FLOAT_EQ(*probe->last, 0.85f);
}

// Goes through the handle, where a NaN is dropped before it becomes a command and 2.0 ends up as
// 1.0.
TEST(VolumeRules, HandleClampsAndDropsNoNumbers) {
    auto h = test::start_engine();
    h.set_volume(std::nanf(""));
    h.set_volume(2.0f);
    h.toggle_shuffle();
    // Commands are handled in the order they were sent, so once the shuffle flag is visible the
    // volume before it has been dealt with too.
    ASSERT_TRUE(test::wait_for(h, [](const AudioSnapshot& s) { return s.shuffle; }));
    auto s = h.snapshot();
    EXPECT_FLOAT_EQ(s.volume, 1.0f);
    EXPECT_EQ(s.revision, 2u);  // set_volume(2.0) and toggle_shuffle; the NaN never arrived
}

TEST(AudioEngine, ToggleFlagsRaiseTheRevision) {
    auto w = test::make_worker();
    process_command(AudioCommand{AudioCommand::ToggleShuffle{}}, w);
    process_command(AudioCommand{AudioCommand::ToggleLoop{}}, w);
    auto s = snap(w);
    EXPECT_TRUE(s.shuffle);
    EXPECT_TRUE(s.repeat_one);
    // Each toggle raises the revision by exactly one.
    EXPECT_EQ(s.revision, 2u);
    process_command(AudioCommand{AudioCommand::PlayQueue{{}, 0}}, w);  // empty: ignored
    EXPECT_EQ(snap(w).revision, 2u);
}

// A start index past the end is lowered to the last entry: 10 with three items becomes 2. None of
// the files exists, so the loads fail, but queue and index are published all the same.
TEST(AudioEngine, PlayQueueCapsTheStartIndex) {
    test::TempDir dir;
    auto w = test::make_worker();
    std::vector<ResourceItem> items;
    items.reserve(3);
    for (int i = 0; i < 3; ++i) items.push_back(test::item_for(dir / ("m" + std::to_string(i))));
    process_command(AudioCommand{AudioCommand::PlayQueue{items, 10}}, w);
    EXPECT_EQ(snap(w).current_index, 2u);
    EXPECT_EQ(snap(w).queue.size(), 3u);
}

// No command asks for the second track: the audio thread has to notice by itself that the first
// one, 0.3 seconds long, has run out.
TEST(AudioEngine, TrackEndMovesToTheNextEntry) {
    test::TempDir cache;
    auto h = test::start_engine(fast_options(cache.path()));
    auto a = test::item_for(Fixtures::get().tone("wav", 0.3), "a");
    auto b = test::item_for(Fixtures::get().tone("mp3", 0.6), "b");
    h.play_queue({a, b}, 0);
    ASSERT_TRUE(test::wait_for(h, [](const AudioSnapshot& s) {
        return s.current_index == 1u && s.is_playing;
    })) << h.snapshot().status_message.value_or("");
    // The position advances while b plays.
    ASSERT_TRUE(test::wait_for(
        h, [](const AudioSnapshot& s) { return s.current_index == 1u && s.position_secs > 0.1; }));
}

TEST(AudioEngine, RepeatOneReplaysTheTrackAtItsEnd) {
    auto h = test::start_engine(fast_options({}));
    auto a = test::item_for(Fixtures::get().tone("wav", 0.3), "a");
    // The second entry is there to expose a mistake: without it, moving on to the next track would
    // wrap around to the same index 0.
    auto b = test::item_for(Fixtures::get().tone("wav", 2.0), "b");
    // The flag is set before the queue is sent, so it is in force when the short track ends.
    h.toggle_loop();
    h.play_queue({a, b}, 0);
    // Wait until a has been started at least twice (its end handled once).
    std::uint64_t loads = 0;
    double last_pos = 0;
    ASSERT_TRUE(test::wait_for(h, [&](const AudioSnapshot& s) {
        // This runs on every polled snapshot, so a brief move to index 1 that was polled would
        // fail the test. value_or(0) covers the time before the queue has been taken over, when
        // there is no index yet.
        EXPECT_EQ(s.current_index.value_or(0), 0u);
        // A restart shows as a drop in position, for example from 0.25 to 0.0. The margin of 0.05
        // keeps a tiny step back from counting as one.
        if (s.position_secs + 0.05 < last_pos) ++loads;  // restarted from 0
        last_pos = s.position_secs;
        return loads >= 1;
    }));
}

// Playback starts at the last entry, so after 0.3 seconds the next index would be 2 and has to
// become 0. The first track is 2 seconds long, which leaves time to see it playing.
TEST(AudioEngine, TrackEndOfLastTrackWrapsAround) {
    auto h = test::start_engine(fast_options({}));
    auto a = test::item_for(Fixtures::get().tone("wav", 2.0), "a");
    auto b = test::item_for(Fixtures::get().tone("wav", 0.3), "b");
    h.play_queue({a, b}, 1);
    ASSERT_TRUE(
        test::wait_for(h, [](const AudioSnapshot& s) { return s.current_index == 0u && s.is_playing; }));
}

TEST(AudioEngine, ThreadIsNamedAndEndsWithTheHandle) {
    {
        auto h = test::start_engine(fast_options({}));
        // Seeing the result of a command proves that the thread is up and handling its queue
        // before the threads are counted.
        h.toggle_mute();
        ASSERT_TRUE(test::wait_for(h, [](const AudioSnapshot& s) { return s.muted; }));
        // A thread the audio thread starts (SDL's mixer) carries its name until it names
        // itself, so the count settles at one rather than being one at every instant.
        EXPECT_TRUE(test::eventually([] { return test::engine_threads() == 1; })) << test::engine_threads();
    }
    // After the handle is gone the thread ends by itself.
    EXPECT_TRUE(test::wait_engine_threads_gone());
}

// An output whose parts throw: neither a failing load nor a failing command
// ends the audio thread.
class ThrowingSink : public Sink {
public:
    void append(std::unique_ptr<Source>) override {}
    void play() override {}
    void pause() override {}
    [[nodiscard]] bool is_paused() const override { return false; }
    [[nodiscard]] bool empty() const override { return true; }
    [[nodiscard]] double position() const override { return 0; }
    Result<void> try_seek(double) override { return {}; }
    // The one member that throws, so an exception can only come from this sink when a volume is
    // applied to it.
    void set_volume(float) override { throw std::runtime_error("volume knob broke"); }
    void stop() override {}
};

class ThrowingStream : public OutputStream {
public:
    Result<std::unique_ptr<Sink>> create_sink() override {
        // The first call returns a sink and later ones throw: created_ becomes 1, then 2. So a
        // sink can exist for the volume command to fail on, while the load that asks for another
        // fails at creation.
        if (++created_ > 1) throw std::runtime_error("mixer exploded");
        return std::unique_ptr<Sink>(std::make_unique<ThrowingSink>());
    }
    int created_ = 0;
};

class ThrowingOutput : public AudioOutput {
public:
    Result<std::unique_ptr<OutputStream>> open_default() override {
        return std::unique_ptr<OutputStream>(std::make_unique<ThrowingStream>());
    }
};

class MissingOutput : public AudioOutput {
public:
    // Reports failure through the returned Result and not by throwing, which is the ordinary path
    // for a missing device.
    Result<std::unique_ptr<OutputStream>> open_default() override { return Error{"no device"}; }
};

TEST(AudioEngine, ExceptionsNeverEndTheThread) {
    test::TempDir dir;
    auto opts = fast_options(dir / "cache");
    opts.output = std::make_shared<ThrowingOutput>();
    auto h = test::start_engine(opts);
    h.set_volume(0.5f);                                              // throws inside the command
    h.play_queue({test::item_for(Fixtures::get().tone("wav"))}, 0);  // throws inside the load
    // A load that throws must still publish a status. Without one the window would show the track
    // as loading for ever, and this wait would run out.
    ASSERT_TRUE(test::wait_for(h, [](const AudioSnapshot& s) { return s.status_message.has_value(); }));
    auto s = h.snapshot();
    // The exception's own text is kept behind a fixed prefix for the user.
    EXPECT_EQ(*s.status_message, "音频加载失败: mixer exploded");
    EXPECT_FALSE(s.is_playing || s.is_loading);
    // A further command is the real proof: it can only take effect if the thread outlived both
    // exceptions.
    h.toggle_shuffle();
    EXPECT_TRUE(test::wait_for(h, [](const AudioSnapshot& s) { return s.shuffle; }));
}

// The worker can still be built without a device; the failure shows up as a status once a track is
// to be played.
TEST(AudioEngine, NoOutputDeviceIsReported) {
    auto opts = fast_options({});
    opts.output = std::make_shared<MissingOutput>();
    auto w = test::make_worker(opts);
    process_command(AudioCommand{AudioCommand::PlayQueue{{test::item_for(Fixtures::get().tone("wav"))}, 0}},
                    w);
    auto s = snap(w);
    // The user sees a fixed message, and the output's own text "no device" does not appear in it.
    EXPECT_EQ(s.status_message.value_or(""), "系统音频输出设备不可用");
    EXPECT_FALSE(s.is_playing);
    EXPECT_FALSE(s.is_loading);
}

}  // namespace
}  // namespace larkhome::audio
