#include "media.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace larkhome;
using namespace larkhome::media;
using larkhome::test::TempDir;
using larkhome::test::write_file;

namespace {

struct LookupCase {
    const char* name;
    const char* audio;                                       // audio file name
    std::vector<std::pair<const char*, const char*>> files;  // side files and contents
    const char* expected;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class LyricLookup : public ::testing::TestWithParam<LookupCase> {};

}  // namespace

TEST_P(LyricLookup, FindsTheFirstUsableCandidate) {
    const LookupCase& c = GetParam();
    TempDir dir;
    write_file(dir / c.audio, "audio");
    for (const auto& [name, content] : c.files) write_file(dir / name, content);
    EXPECT_EQ(find_and_convert_lyric(dir / c.audio), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Media, LyricLookup,
    ::testing::Values(
        LookupCase{"LrcBeatsSrt",
                   "song.mp3",
                   {{"song.lrc", "[00:01.00]L"}, {"song.srt", "1\n00:00:01,000 --> 00:00:02,000\nS\n"}},
                   "[00:01.00]L"},
        LookupCase{"FullNameLrc", "song.mp3", {{"song.mp3.lrc", "[00:01]two"}}, "[00:01]two"},
        LookupCase{"UpperLrc", "song.mp3", {{"song.LRC", "[00:01]three"}}, "[00:01]three"},
        LookupCase{"MixedCaseNotFound", "song.mp3", {{"song.Lrc", "[00:01]x"}}, ""},
        LookupCase{"RepeatedExtensionStripped", "a.mp3.mp3", {{"a.lrc", "[00:01]a"}}, "[00:01]a"},
        LookupCase{"NoExtension", "song", {{"song.lrc", "[00:01]n"}}, "[00:01]n"},
        LookupCase{
            "BomAndBlankLrcFallsToSrt",
            "song.mp3",
            {{"song.lrc", "\xEF\xBB\xBF\n  \n"}, {"song.srt", "1\n00:00:01,500 --> 00:00:03,000\nHi\n"}},
            "[00:01.50]Hi\n"},
        LookupCase{"NonUtf8LrcPassedOver",
                   "song.mp3",
                   {{"song.lrc", "[00:01]\xB8\xE8\xB4\xCA"}, {"song.LRC", "[00:02]ok"}},
                   "[00:02]ok"},
        LookupCase{"TwoBomsRemovedRestUntouched",
                   "song.mp3",
                   {{"song.lrc", "\xEF\xBB\xBF\xEF\xBB\xBF [00:01]x \n"}},
                   " [00:01]x \n"},
        LookupCase{"EmptySrtConversionWins",
                   "song.mp3",
                   {{"song.srt", "just text\n"}, {"song.mp3.srt", "1\n00:00:01,000 --> 00:00:02,000\nX\n"}},
                   ""},
        LookupCase{"NothingThere", "song.mp3", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Media, SideFilesThatAreNotSmallRegularFilesArePassedOver) {
    TempDir dir;
    write_file(dir / "song.mp3", "audio");
    // A folder, a FIFO with no writer and an oversized file: none is read, none blocks.
    std::filesystem::create_directory(dir / "song.lrc");
    ASSERT_EQ(::mkfifo((dir / "song.mp3.lrc").c_str(), 0600), 0);
    write_file(dir / "song.LRC", std::string(kMaxLyricFileBytes + 1, 'x'));
    write_file(dir / "song.srt", "1\n00:00:02,000 --> 00:00:03,000\nok\n");
    EXPECT_EQ(find_and_convert_lyric(dir / "song.mp3"), "[00:02.00]ok\n");
    // A link to a usable file is followed.
    std::filesystem::create_symlink(dir / "song.srt", dir / "b.srt");
    write_file(dir / "b.mp3", "audio");
    EXPECT_EQ(find_and_convert_lyric(dir / "b.mp3"), "[00:02.00]ok\n");
}

TEST(Media, CustomReaderSeesEveryCandidateInOrder) {
    std::vector<std::string> asked;
    const std::string got = find_and_convert_lyric("/m/a.mp3", [&](const std::string& p) {
        asked.push_back(p);
        return std::optional<std::string>();
    });
    EXPECT_EQ(got, "");
    EXPECT_EQ(asked, (std::vector<std::string>{"/m/a.lrc", "/m/a.mp3.lrc", "/m/a.LRC", "/m/a.srt",
                                               "/m/a.mp3.srt", "/m/a.SRT"}));
    asked.clear();
    // A name whose only dot is its first character has no extension; invalid bytes become U+FFFD.
    (void)find_and_convert_lyric("/m/.hidden\xFF", [&](const std::string& p) {
        asked.push_back(p);
        return std::optional<std::string>();
    });
    EXPECT_EQ(asked.front(), "/m/.hidden\xEF\xBF\xBD.lrc");
}

TEST(Media, SrtToLrc) {
    const struct {
        const char* srt;
        const char* lrc;
    } cases[] = {
        {"1\n00:00:01,500 --> 00:00:03,000\nHello\nWorld\n\n2\n00:01:02.25 --> 00:01:04.00\nLine",
         "[00:01.50]Hello\n[00:01.50]World\n[01:02.25]Line\n"},
        // CRLF line ends, an hour, position hints after the end time.
        {"1\r\n01:02:03,456 --> 01:02:04,000 X1:10\r\n  Text  \r\n", "[62:03.45]Text\n"},
        // Cues not separated by a blank line: the number becomes text, the time replaces the tag.
        {"1\n00:00:01,000 --> 00:00:02,000\nA\n2\n00:00:05,000 --> 00:00:06,000\nB\n",
         "[00:01.00]A\n[00:01.00]2\n[00:05.00]B\n"},
        // Text before any time line is dropped; a blank line clears the tag.
        {"orphan\n00:00:01,000 --> 00:00:02,000\nA\n\nafter-blank\n", "[00:01.00]A\n"},
        {"", ""},
        {"no times at all\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(srt_to_lrc(c.srt), c.lrc) << c.srt;
}

TEST(Media, ParseLrc) {
    const struct {
        const char* lrc;
        std::vector<LyricLine> lines;
    } cases[] = {
        {"", {}},
        {"[ti:Title]\n[ar:Artist]\n[offset:100]\n", {}},
        {"[00:10.00]", {}},
        {"[00:10.00]   \n", {}},
        {"[00:01.00][00:05.00]Same", {{"Same", 1.0}, {"Same", 5.0}}},
        {"[1:02]x", {{"x", 62.0}}},
        {"[100:00.00]x", {{"x", 6000.0}}},
        {"[00:75]x", {{"x", 75.0}}},
        {"[00:01.5]a\n[00:01.50]b\n[00:01.500]c\n[00:01:50]d",
         {{"a", 1.5}, {"b", 1.5}, {"c", 1.5}, {"d", 1.5}}},
        {"[00:01.00]A[00:02.00]B", {{"B", 1.0}, {"B", 2.0}}},
        {"[00:05.00]late\n[00:01.00]first\n[00:05.00]late2\r\n",
         {{"first", 1.0}, {"late", 5.0}, {"late2", 5.0}}},
        // Four-digit minutes do not match; a fraction of four digits is no tag.
        {"[1000:00]x\n[00:01.1234]y", {}},
        // Unicode white space is trimmed around the text.
        {"[00:02.00]\xE3\x80\x80text\xE3\x80\x80", {{"text", 2.0}}},
        // Unicode digits match the pattern but read as 0.
        {"[\xD9\xA1:02]u", {{"u", 2.0}}},
    };
    for (const auto& c : cases) {
        const auto got = parse_lrc(c.lrc);
        ASSERT_EQ(got.size(), c.lines.size()) << c.lrc;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.lines[i].text) << c.lrc;
            EXPECT_DOUBLE_EQ(got[i].time_secs, c.lines[i].time_secs) << c.lrc;
        }
    }
    // Invalid UTF-8 in the input neither crashes nor stops the other lines.
    const auto mixed = parse_lrc("[00:01]\xFF\xFE bad\n[00:02]good");
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[1].text, "good");
}

TEST(Media, PatternsAreTheDocumentedOnes) {
    auto m = lrc_line_regex().find("xx[12:34.567]yy");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->begin, 2u);
    EXPECT_EQ(m->end, 13u);
    EXPECT_EQ(*m->groups[0], "12");
    EXPECT_EQ(*m->groups[2], "567");
    EXPECT_FALSE(lrc_line_regex().find("[12:34]")->groups[2].has_value());
    // Anchored at the start only; Unicode white space around the arrow is allowed.
    EXPECT_TRUE(
        srt_time_regex().find("00:00:01,000\xE3\x80\x80-->\xE3\x80\x80"
                              "00:00:02.00 trailing"));
    EXPECT_FALSE(srt_time_regex().find(" 00:00:01,000 --> 00:00:02,000"));
}
