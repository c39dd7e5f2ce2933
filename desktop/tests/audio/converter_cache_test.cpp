// The converter fallback: cache names, reuse, pruning, failures, time-out and
// the private cache folder.
#include "audio_test_util.h"

#include "audio/track_loader.h"
#include "platform/audio_converter.h"
#include "platform/system.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace larkhome::audio {
namespace {

namespace fs = std::filesystem;

using test::Fixtures;

// Letters, digits, '_' and '-' survive and other characters are dropped, so an id cannot name a
// path outside the cache folder: "../../etc/passwd" loses its dots and slashes and becomes
// "etcpasswd". When nothing is left, as for the empty id or one written wholly in Chinese
// characters, the fixed name "audio_fallback" stands in, so the file name is never empty.
TEST(ConverterCache, CacheNames) {
    struct {
        const char* id;
        const char* name;
    } cases[] = {
        {"res_0a1b", "res_0a1b"},
        {"u12_res_ff-00", "u12_res_ff-00"},
        {"../../etc/passwd", "etcpasswd"},
        {"歌曲", "audio_fallback"},
        {"", "audio_fallback"},
        {"a b/c.d", "abcd"},
    };
    for (const auto& c : cases) EXPECT_EQ(cache_name_for(c.id), c.name) << c.id;
}

// The effective user id at the end of the name keeps two users who share one temporary folder from
// meeting in the same cache folder.
TEST(ConverterCache, DefaultFolderIsPerUser) {
    auto dir = default_cache_dir();
    EXPECT_EQ(dir.filename().string(), "larkhome-tovu-audio-cache-" + std::to_string(::geteuid()));
    EXPECT_EQ(dir.parent_path(), platform::temp_dir());
}

// The 20 seconds only bound a hung converter. The time-out test replaces the value after calling
// this.
ConverterSettings settings_for(const fs::path& program, const fs::path& cache) {
    ConverterSettings s;
    s.program = program;
    s.cache_dir = cache;
    s.timeout = std::chrono::seconds(20);
    return s;
}

// Yields a shell line for FakeConverter that acts as a successful conversion by copying a ready
// WAV tone. `$out` stays unexpanded here, because the script fills it in when it runs.
std::string copy_wav_body() { return "cp '" + Fixtures::get().tone("wav").string() + "' \"$out\""; }

TEST(ConverterCache, RealConverterWritesPcmWav) {
    test::TempDir cache;
    auto program = platform::find_audio_converter();
    ASSERT_FALSE(program.empty()) << "ffmpeg must be on PATH for the tests";
    auto r = fallback_decode_via_afconvert(Fixtures::get().tone("aiff"), "res_x",
                                           settings_for(program, cache.path()));
    ASSERT_TRUE(r.ok()) << r.error();
    std::string wav = test::read_file(cache / "res_x.wav");
    // 44 bytes is the length of a minimal PCM WAV header, so anything longer can hold samples.
    // This is an ASSERT because the checks below index into the string.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    // fmt chunk: PCM (1), 44100 Hz, 16 bits.
    auto u16 = [&](std::size_t o) {
        // WAV numbers are little-endian. Each byte goes through unsigned char first, as a plain
        // char above 0x7F could sign-extend and spoil the result. The bytes 44 AC give 0x44 | 0xAC
        // << 8 = 0xAC44 = 44100.
        return static_cast<unsigned>(static_cast<unsigned char>(wav[o]) |
                                     static_cast<unsigned char>(wav[o + 1]) << 8);
    };
    // The chunk is searched for because other chunks may stand before it. Counted from its name, 4
    // bytes of name and 4 of size put the format tag at 8, the sample rate at 12 and the bits per
    // sample at 22.
    auto fmt = wav.find("fmt ");
    ASSERT_NE(fmt, std::string::npos);
    EXPECT_EQ(u16(fmt + 8), 1u);
    // The rate is a 32-bit field, joined from its low and high halves: 0xAC44 | 0 << 16.
    EXPECT_EQ(u16(fmt + 12) | (u16(fmt + 14) << 16), 44100u);
    EXPECT_EQ(u16(fmt + 22), 16u);
    // No temporary file is left behind.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache.path())) ++files;
    EXPECT_EQ(files, 1);
}

// Pins both sides of the 44-byte limit. One FakeConverter serves all three calls, so runs() is a
// running total: 0 after the 45-byte file, 1 after the 44-byte one, and still 1 when the converted
// file is reused.
TEST(ConverterCache, ReuseDependsOnSize) {
    test::FakeConverter conv(copy_wav_body());
    test::TempDir cache;
    auto settings = settings_for(conv.program(), cache.path());
    auto src = Fixtures::get().tone("aiff");

    // 45 bytes: reused without running the converter (and too short to decode).
    test::write_file(cache / "res_a.wav", std::string(45, 'x'));
    auto r = fallback_decode_via_afconvert(src, "res_a", settings);
    EXPECT_EQ(conv.runs(), 0);
    // rfind with start position 0 can only match at the very front, so this is a "starts with"
    // check. The rest of the message comes from the decoder and is left open.
    EXPECT_EQ(r.error().rfind("兼容 WAV 解码失败: ", 0), 0u) << r.error();

    // 44 bytes: a bare header counts as broken and is converted again.
    test::write_file(cache / "res_b.wav", std::string(44, 'x'));
    r = fallback_decode_via_afconvert(src, "res_b", settings);
    EXPECT_EQ(conv.runs(), 1);
    EXPECT_TRUE(r.ok()) << r.error();

    // A good cached file is reused on the next play.
    r = fallback_decode_via_afconvert(src, "res_b", settings);
    EXPECT_EQ(conv.runs(), 1);
    EXPECT_TRUE(r.ok()) << r.error();
}

// The link leads to a valid WAV far above 44 bytes, so neither its size nor a decoding error could
// cause a conversion. Only its being a link can, which is why one run is expected.
TEST(ConverterCache, SymbolicLinkEntryIsNeverUsed) {
    test::FakeConverter conv(copy_wav_body());
    test::TempDir cache, elsewhere;
    auto target = elsewhere / "big.wav";
    // A copy is linked, so that a write through the link would hit this file and not the fixture
    // shared by the other tests.
    fs::copy_file(Fixtures::get().tone("wav", 2.0), target);
    fs::create_symlink(target, cache / "res_l.wav");
    auto r = fallback_decode_via_afconvert(Fixtures::get().tone("aiff"), "res_l",
                                           settings_for(conv.program(), cache.path()));
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(conv.runs(), 1);
    EXPECT_FALSE(fs::is_symlink(cache / "res_l.wav"));
    EXPECT_EQ(fs::file_size(target), fs::file_size(Fixtures::get().tone("wav", 2.0)));  // untouched
}

// The script writes some output, complains on stderr and exits with 3. The message must carry the
// stderr text without its outer blanks and line end, and the partial output must be gone.
TEST(ConverterCache, FailedConversionReportsStderrAndLeavesNoFile) {
    test::FakeConverter conv("echo partial > \"$out\"\necho '  bad input: 坏  ' >&2\nexit 3");
    test::TempDir cache;
    auto r = fallback_decode_via_afconvert(Fixtures::get().tone("aiff"), "res_f",
                                           settings_for(conv.program(), cache.path()));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ffmpeg 返回失败: bad input: 坏");
    // The body runs only if something was left in the folder, and then names each leftover in the
    // test report.
    for (const auto& e : fs::directory_iterator(cache.path())) ADD_FAILURE() << e.path();
}

// `exec` turns the shell itself into the sleeper, so killing the converter process ends the sleep
// too. The 10-second bound lies between the 200 ms time-out and the 30-second sleep, so it holds
// only if the wait was cut short.
TEST(ConverterCache, ConverterTimeOutIsKilled) {
    test::FakeConverter conv("exec sleep 30");
    test::TempDir cache;
    auto settings = settings_for(conv.program(), cache.path());
    settings.timeout = std::chrono::milliseconds(200);
    auto t0 = std::chrono::steady_clock::now();
    auto r = fallback_decode_via_afconvert(Fixtures::get().tone("aiff"), "res_t", settings);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(r.error(), "ffmpeg 返回失败: 转换超时");
    EXPECT_FALSE(fs::exists(cache / "res_t.wav"));
}

// The cache folder "c" does not exist beforehand either, yet the error expected is the one about
// starting the program.
TEST(ConverterCache, MissingConverterCannotStart) {
    test::TempDir cache;
    auto r = fallback_decode_via_afconvert(Fixtures::get().tone("aiff"), "res_m",
                                           settings_for(cache / "absent", cache / "c"));
    EXPECT_EQ(r.error(), "无法执行 ffmpeg: No such file or directory (os error 2)");
}

TEST(ConverterCache, CacheFolderIsPrivate) {
    test::TempDir root;
    test::FakeConverter conv(copy_wav_body());
    // A new folder (with missing parents) is made 0700.
    auto fresh = root / "a" / "b" / "cache";
    auto r = fallback_decode_via_afconvert(Fixtures::get().tone("aiff"), "res_p",
                                           settings_for(conv.program(), fresh));
    ASSERT_TRUE(r.ok()) << r.error();
    struct stat st {};
    // The mask 0777 strips the file type bits from st_mode, leaving only the permissions to
    // compare.
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An existing folder open to others is closed.
    auto open_dir = root / "open";
    fs::create_directory(open_dir);
    ::chmod(open_dir.c_str(), 0777);
    EXPECT_TRUE(ensure_private_dir(open_dir).ok());
    ASSERT_EQ(::stat(open_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A symbolic link in the folder's place is refused.
    fs::create_symlink(open_dir, root / "link");
    r = fallback_decode_via_afconvert(Fixtures::get().tone("aiff"), "res_q",
                                      settings_for(conv.program(), root / "link"));
    EXPECT_EQ(r.error().rfind("创建音频缓存目录失败: ", 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(open_dir / "res_q.wav"));
}

TEST(ConverterCache, PruneKeepsTheNewestTwoBesidesTheOneJustWritten) {
    test::TempDir cache;
    auto now = fs::file_time_type::clock::now();
    // The time is set after the write, since writing would set it to the present again. All ages
    // count back from one shared `now`, so the order of the files is exact.
    auto put = [&](const std::string& name, int age_secs) {
        test::write_file(cache / name, "data");
        fs::last_write_time(cache / name, now - std::chrono::seconds(age_secs));
    };
    put("just.wav", 500);  // oldest, but it was just written
    put("a.wav", 10);
    put("b.wav", 20);
    put("c.wav", 30);
    put("res_x.4242.tmp.wav", 5);  // leftover temporary files count too
    put("upper.WAV", 40);          // the extension is case-sensitive
    put("notes.txt", 50);
    // The candidates by age are res_x.4242.tmp.wav (5), a.wav (10), b.wav (20) and c.wav (30). The
    // newest two stay, so b.wav and c.wav go. just.wav stays despite its 500 seconds, and the last
    // two names are not candidates at all.
    prune_audio_cache(cache.path(), cache / "just.wav");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(cache.path())) left.insert(e.path().filename());
    EXPECT_EQ(left,
              (std::set<std::string>{"just.wav", "res_x.4242.tmp.wav", "a.wav", "upper.WAV", "notes.txt"}));
}

TEST(ConverterCache, FourConversionsKeepThree) {
    test::FakeConverter conv(copy_wav_body());
    test::TempDir cache;
    auto settings = settings_for(conv.program(), cache.path());
    auto src = Fixtures::get().tone("aiff");
    auto now = fs::file_time_type::clock::now();
    const char* ids[] = {"t1", "t2", "t3", "t4"};
    // The times are set by hand because files written in quick succession could share one, leaving
    // the choice of the oldest open. The ages run 100, 90, 80 and 70 seconds.
    for (int i = 0; i < 4; ++i) {
        auto r = fallback_decode_via_afconvert(src, ids[i], settings);
        ASSERT_TRUE(r.ok()) << r.error();
        // Distinct, increasing modification times.
        fs::last_write_time(cache / (std::string(ids[i]) + ".wav"), now - std::chrono::seconds(100 - i * 10));
        int files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache.path())) ++files;
        // The counts are 1, 2, 3 and 3: the file just written plus at most two older ones.
        EXPECT_EQ(files, std::min(i + 1, 3));
    }
    // When t4 is written, t3 (80 s) and t2 (90 s) are the newest two others, so t1 (100 s) is
    // removed.
    EXPECT_FALSE(fs::exists(cache / "t1.wav"));
    EXPECT_TRUE(fs::exists(cache / "t4.wav"));
}

// The "file:" prefix matters twice for ffmpeg: a leading '-' would read as an option, and the text
// before ':' as a protocol. The output path comes last, where ffmpeg expects it.
TEST(ConverterProgram, ArgumentsNeverReadAsOptions) {
    auto args = platform::audio_converter_args("-weird:name.ape", "/c/x.1.tmp.wav");
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.back(), "file:/c/x.1.tmp.wav");
    EXPECT_NE(std::find(args.begin(), args.end(), "file:-weird:name.ape"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "pcm_s16le"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "44100"), args.end());
}

TEST(ConverterProgram, LookupSkipsRelativePathEntries) {
    test::TempDir dir;
    fs::create_directory(dir / "bin");
    test::write_file(dir / "bin" / "ffmpeg", "#!/bin/sh\n");
    // owner_all includes the execute bit, which makes the script a runnable program.
    fs::permissions(dir / "bin" / "ffmpeg", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    ::setenv("PATH", ("bin:" + (dir / "bin").string()).c_str(), 1);
    auto found = platform::find_audio_converter();
    ::setenv("PATH", "bin::", 1);
    // This PATH holds one relative entry and two empty ones. An empty entry traditionally means
    // the current folder, so it must yield nothing either.
    auto none = platform::find_audio_converter();
    ::setenv("PATH", saved.c_str(), 1);
    // The checks wait until PATH is restored, because other tests in this process look up the real
    // ffmpeg through it.
    EXPECT_EQ(found, dir / "bin" / "ffmpeg");
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace larkhome::audio
