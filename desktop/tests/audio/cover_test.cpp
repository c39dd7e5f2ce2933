// Cover pictures: signatures, embedded pictures and side files.
#include "audio_test_util.h"

namespace larkhome::audio {
namespace {

namespace fs = std::filesystem;

// Turns each char of the string, NULs included, into one byte, so that tests can write picture
// data as string literals.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Most signatures are paired with a near miss: JPEG with two of its three bytes, PNG with seven of
// eight, WebP with a wrong last letter. Literals holding NUL bytes are given an explicit length,
// since the string would otherwise end at the first NUL.
TEST(CoverSignatures, Table) {
    struct {
        std::string data;
        std::optional<CoverFormat> format;
    } cases[] = {
        {"\xFF\xD8\xFF", CoverFormat::Jpeg},
        {"\xFF\xD8", std::nullopt},
        {"\x89PNG\r\n\x1A\n", CoverFormat::Png},
        {"\x89PNG\r\n\x1A", std::nullopt},
        {std::string("RIFF\0\0\0\0WEBP", 12), CoverFormat::Webp},
        {std::string("RIFF\0\0\0\0WEBX", 12), std::nullopt},
        {"GIF89a", CoverFormat::Gif},
        {"GIF", std::nullopt},
        {std::string("BM\0\0", 4), std::nullopt},  // BMP only counts when declared
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sniff_image_format(bytes(c.data)), c.format) << c.data;
    }
}

// googletest builds a new fixture object for each test, so each starts with an empty folder. `dir`
// must stay declared before `song`, which is initialised from it. The sample pictures, 208 bytes
// of PNG and 203 of JPEG, both lie above the smallest accepted size.
class SideCover : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path song = dir / "song.mp3";
    std::string png = "\x89PNG\r\n\x1A\n" + std::string(200, 'p');
    std::string jpg = "\xFF\xD8\xFF" + std::string(200, 'j');
    // The song carries no embedded picture, so find() has to turn to the side files.
    void SetUp() override { test::write_file(song, "not really audio"); }
    // Metadata and folder are read anew on each call, so a test can change files between two calls
    // and see the effect.
    CoverRef find() { return find_cover(song, read_track_metadata(song)); }
};

TEST_F(SideCover, OrderAndSizeLimits) {
    EXPECT_FALSE(find());
    test::write_file(dir / "album.jpg", jpg);
    ASSERT_TRUE(find());
    test::write_file(dir / "cover.jpg", std::string(128, 'x'));  // too small: passed over
    // The size tells which file was taken: 203 bytes is album.jpg, not the 128-byte cover.jpg.
    EXPECT_EQ(find()->bytes.size(), jpg.size());
    test::write_file(dir / "cover.jpg", std::string(129, 'x'));  // smallest taken; no signature
    ASSERT_EQ(find()->bytes.size(), 129u);
    EXPECT_EQ(find()->format, CoverFormat::Jpeg);
    test::write_file(dir / "song.png", png);  // the stem's picture wins over cover.jpg
    EXPECT_EQ(find()->format, CoverFormat::Png);
    EXPECT_EQ(find()->bytes.size(), png.size());
}

// The upper limit is exclusive. cover.jpg has exactly 8388608 bytes and is passed over, while
// folder.jpg with 8388607 is taken. The padding is reduced by jpg.size() so that the totals come
// out exactly.
TEST_F(SideCover, EightMebibytesIsTooLarge) {
    test::write_file(dir / "cover.jpg", jpg + std::string(8 * 1024 * 1024 - jpg.size(), '\0'));
    test::write_file(dir / "folder.jpg", jpg + std::string(8 * 1024 * 1024 - 1 - jpg.size(), '\0'));
    auto c = find();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->bytes.size(), 8u * 1024 * 1024 - 1);
}

TEST_F(SideCover, FormatFromBytesThenName) {
    test::write_file(dir / "cover.jpg", png);  // PNG bytes under a .jpg name
    EXPECT_EQ(find()->format, CoverFormat::Png);
    // Each file is removed before the next step, or it could be found again and hide the result.
    fs::remove(dir / "cover.jpg");
    test::write_file(dir / "cover.png", std::string(300, 'z'));  // no signature: from the name
    EXPECT_EQ(find()->format, CoverFormat::Png);
    fs::remove(dir / "cover.png");
    fs::create_directory(dir / "folder.jpg");  // not a regular file
    test::write_file(dir / "album.jpg", std::string(300, 'z'));
    EXPECT_EQ(find()->format, CoverFormat::Jpeg);
}

TEST(EmbeddedCover, DeclaredPngIsTakenWhateverItsBytes) {
    test::TempDir dir;
    auto song = dir / "x.mp3";
    // An ID3v2.3 tag with one APIC frame declared image/png holding arbitrary bytes.
    std::string payload = std::string("\0", 1) + "image/png" + std::string("\0", 1) + "\x03" +
                          std::string("\0", 1) + "arbitrary-bytes";
    // ID3v2.3 frame sizes are plain big-endian 32-bit numbers, unlike the tag size further down.
    auto be32 = [](std::size_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    std::string frame = "APIC" + be32(payload.size()) + std::string(2, '\0') + payload;
    std::size_t n = frame.size();
    // The tag size uses only 7 bits of each byte, so that it cannot look like an MPEG sync mark.
    // The frame here has 4 + 4 + 2 + 28 = 38 bytes, stored as 0 0 0 38; a size of 200 would be
    // stored as 0 0 1 72.
    std::string size{static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
                     static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
    std::string tag = "ID3\x03" + std::string(2, '\0') + size + frame;
    // A real MP3 follows the tag, which lets the last check ask for a duration.
    test::write_file(song, tag + test::read_file(test::Fixtures::get().tone("mp3")));
    auto meta = read_track_metadata(song);
    ASSERT_TRUE(meta.embedded_cover);
    // The bytes match no signature, so PNG can only come from the declared type.
    EXPECT_EQ(meta.embedded_cover->format, CoverFormat::Png);
    EXPECT_EQ(std::string(meta.embedded_cover->bytes.begin(), meta.embedded_cover->bytes.end()),
              "arbitrary-bytes");
    EXPECT_TRUE(meta.duration_secs);
}

}  // namespace
}  // namespace larkhome::audio
