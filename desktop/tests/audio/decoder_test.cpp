// The FFmpeg decoder on its own: full decode length, seek accuracy, refusals.
#include "audio_test_util.h"

#include "audio/ffmpeg_decoder.h"

#include <algorithm>

namespace larkhome::audio {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Source> open_decoder(const fs::path& p, std::string* err) {
    auto fd = open_for_reading(p);
    if (!fd) {
        *err = fd.error();
        return nullptr;
    }
    auto decoder = make_ffmpeg_decoder(std::move(*fd));
    if (!decoder) {
        *err = decoder.error();
        return nullptr;
    }
    return std::move(*decoder);
}

// Decodes to the end; returns the number of frames.
std::size_t drain(Source& s) {
    std::vector<float> buf(4096 * 2);
    std::size_t total = 0;
    while (std::size_t n = s.read(buf.data(), 4096)) total += n;
    return total;
}

class DecoderFormat : public ::testing::TestWithParam<std::string> {};

TEST_P(DecoderFormat, LengthAndSeekAccuracy) {
    auto file = test::Fixtures::get().tone(GetParam(), 4.0);
    std::string err;
    auto dec = open_decoder(file, &err);
    ASSERT_TRUE(dec) << err;
    dec->set_output_format({48000, 2});  // resampled to the device's rate
    ASSERT_TRUE(dec->total_duration());
    EXPECT_NEAR(*dec->total_duration(), 4.0, 0.1);
    EXPECT_NEAR(drain(*dec) / 48000.0, 4.0, 0.1);
    EXPECT_EQ(dec->read(nullptr, 0), 0u);

    // After the end a seek brings the sound back, from the requested point.
    ASSERT_TRUE(dec->seek(3.0));
    EXPECT_NEAR(drain(*dec) / 48000.0, 1.0, 0.06);
    ASSERT_TRUE(dec->seek(1.25));
    EXPECT_NEAR(drain(*dec) / 48000.0, 2.75, 0.06);
    // Out-of-range positions: the start, and the end.
    ASSERT_TRUE(dec->seek(-1.0));
    EXPECT_NEAR(drain(*dec) / 48000.0, 4.0, 0.1);
    ASSERT_TRUE(dec->seek(1e300));
    EXPECT_LT(drain(*dec) / 48000.0, 0.06);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecoderFormat, ::testing::Values("mp3", "flac", "m4a", "wav", "adpcm.wav"),
                         [](const auto& info) {
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

TEST(Decoder, MonoIsSpreadOverBothChannels) {
    auto file = test::Fixtures::get().tone("wav", 0.6);  // the tones are mono
    std::string err;
    auto dec = open_decoder(file, &err);
    ASSERT_TRUE(dec) << err;
    dec->set_output_format({44100, 2});
    std::vector<float> buf(2 * 4410);
    ASSERT_EQ(dec->read(buf.data(), 4410), 4410u);
    float peak = 0;
    for (std::size_t i = 0; i < 4410; ++i) {
        EXPECT_FLOAT_EQ(buf[2 * i], buf[2 * i + 1]);
        peak = std::max(peak, std::abs(buf[2 * i]));
    }
    EXPECT_GT(peak, 0.05f);  // sound, not silence
}

TEST(Decoder, RefusesWhatItDoesNotKnow) {
    test::TempDir dir;
    test::write_file(dir / "empty.mp3", "");
    test::write_file(dir / "text.mp3", std::string(5000, 'a'));
    // A playlist would make the demuxer open further files or URLs.
    test::write_file(dir / "list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" +
                                            test::Fixtures::get().tone("mp3").string() +
                                            "\n#EXT-X-ENDLIST\n");
    for (const char* name : {"empty.mp3", "text.mp3", "list.m3u8"}) {
        std::string err;
        EXPECT_FALSE(open_decoder(dir / name, &err)) << name;
        EXPECT_FALSE(err.empty()) << name;
    }
    std::string err;
    EXPECT_FALSE(open_decoder(test::Fixtures::get().tone("aiff"), &err));
    EXPECT_EQ(err, "unsupported container format (aiff)");
}

}  // namespace
}  // namespace larkhome::audio
